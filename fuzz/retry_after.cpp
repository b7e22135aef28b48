// The Retry-After value of a 429 answer on any bytes, against a plain reading of its rule:
// blanks and tabs around, an optional "+", decimal digits (leading zeros allowed) that fit 64
// bits; anything else, an HTTP date included, gives no value.
#include <limits>
#include <optional>

#include "fuzz_check.h"
#include "updates/mod_api.h"

namespace {

std::optional<std::uint64_t> reference(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  unsigned __int128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value = bv::fuzz::as_text(data, size);
  const auto got = bv::updates::parse_retry_after(value);
  const auto want = reference(value);
  bv::fuzz::check(got == want, "Retry-After read otherwise",
                  std::string(value) + " gave " + (got ? std::to_string(*got) : "none") +
                      ", expected " + (want ? std::to_string(*want) : "none"));
  return 0;
}
