// The mod API's answers on any bytes (the first byte picks which): the download ticket, the
// latest releases of many mods, and a release's manifest; then release versions. An answer that
// reads must be written and read back equal. Versions are ordered: the order must be a total
// order on what parses (reflexive, antisymmetric, transitive), and build metadata plays no part.
#include "updates/mod_api.h"
#include "fuzz_check.h"
#include "json/value.h"
#include "updates/candidates.h"
#include "updates/version.h"

using bv::fuzz::check;

namespace {

template <class T>
void answer(std::string_view body) {
  auto decoded = bv::updates::ApiAnswer<T>::decode(body);
  if (!decoded) return;
  const std::string written = bv::json::write(*decoded);
  auto again = bv::updates::ApiAnswer<T>::decode(written);
  bool equal = false;
  if (again) {
    if constexpr (std::is_same_v<T, bv::updates::Download>) {
      equal = again->download_url == decoded->download_url && again->file_id == decoded->file_id;
    } else {
      equal = *again == *decoded;
    }
  }
  check(equal, "answer does not read back equal", written);
}

void versions(std::string_view input) {
  const auto parts = bv::fuzz::split(input, 3);
  std::vector<bv::updates::Version> parsed;
  for (std::string_view text : parts) {
    auto v = bv::updates::parse_version(text);
    if (!v) continue;
    check(std::is_eq(bv::updates::compare_versions(*v, *v)), "a version unequal to itself", text);
    const size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
      auto bare = bv::updates::parse_version(text.substr(0, plus));
      check(bare && std::is_eq(bv::updates::compare_versions(*v, *bare)),
            "build metadata changes the order", text);
    }
    parsed.push_back(std::move(*v));
  }
  using bv::updates::compare_versions;
  for (const auto& a : parsed) {
    for (const auto& b : parsed) {
      check(compare_versions(a, b) == (0 <=> compare_versions(b, a)), "order not antisymmetric");
      for (const auto& c : parsed) {
        if (std::is_lt(compare_versions(a, b)) && std::is_lt(compare_versions(b, c))) {
          check(std::is_lt(compare_versions(a, c)), "order not transitive");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = bv::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      answer<bv::updates::Download>(body);
      break;
    case 1:
      answer<std::vector<bv::updates::Latest>>(body);
      break;
    case 2: {
      auto manifest = bv::updates::ApiAnswer<lumaret::Manifest>::decode(body);
      if (manifest) {
        auto again = lumaret::parse_manifest(lumaret::write_manifest(*manifest));
        check(again && *again == *manifest, "manifest answer does not read back equal");
      }
      break;
    }
    default:
      versions(body);
  }
  return 0;
}
