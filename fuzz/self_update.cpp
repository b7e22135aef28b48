// The self-update's inputs on any bytes (the first byte picks which). A release description is
// offered only for a version newer than the running one, with an https download URL; written
// again, it reads back the same. Program bytes pass only with the ELF header fields of the
// running program itself (which must pass).
#include <algorithm>
#include <fstream>
#include <iterator>

#include "fuzz_check.h"
#include "json/json.h"
#include "net/url.h"
#include "platform/program.h"
#include "updates/self_updater.h"

using bv::fuzz::check;

namespace {

// The first 64 bytes of this program: an ELF header that must pass.
const std::string& own_header() {
  static const std::string header = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string bytes(64, '\0');
    in.read(bytes.data(), 64);
    check(in.good(), "cannot read this program");
    check(bv::platform::check_program_bytes(bytes).has_value(), "this program is refused");
    return bytes;
  }();
  return header;
}

void program_bytes(std::string_view bytes) {
  const std::string& own = own_header();
  if (!bv::platform::check_program_bytes(bytes)) return;
  // Magic, class, byte order; type executable (2) or shared (3); the machine field.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  check(bytes.size() >= 64 && bytes.substr(0, 6) == own.substr(0, 6),
        "bytes without this program's ELF identity pass");
  check(byte(17) == 0 && (byte(16) == 2 || byte(16) == 3), "a non-executable type passes");
  check(bytes.substr(18, 2) == own.substr(18, 2), "another machine passes");
}

void release(std::string_view body, std::string_view current_text) {
  auto current = bv::updates::parse_version(current_text);
  if (!current) current = bv::updates::parse_version("1.2.3");
  auto offered = bv::updates::read_release_description(body, *current);
  if (!offered || !*offered) return;
  const auto& description = **offered;
  auto version = bv::updates::parse_version(description.version);
  check(version && bv::updates::compare_versions(*version, *current) > 0,
        "a version not newer is offered", description.version);
  auto url = bv::net::Url::parse(description.url);
  check(url && url->scheme() == "https", "a download URL that is not https", description.url);
  const std::string written = bv::json::write(description);
  auto again = bv::updates::read_release_description(written, *current);
  check(again && *again && (*again)->version == description.version &&
            (*again)->url == description.url && (*again)->signature == description.signature,
        "written description does not read back the same", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = bv::fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    program_bytes(input);
  } else {
    const auto parts = bv::fuzz::split(input, 2);
    release(parts[1], parts[0]);
  }
  return 0;
}
