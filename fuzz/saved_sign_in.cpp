// The saved sign-in record and DPoP nonces on any bytes (the first byte picks which). A record
// that reads must be written and read back equal; a nonce is usable exactly when every byte is a
// tab or printable ASCII.
#include <algorithm>

#include "account/dpop_request.h"
#include "account/saved_sign_in.h"
#include "fuzz_check.h"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = bv::fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    const bool printable = std::ranges::all_of(input, [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    check(bv::account::valid_dpop_nonce(input) == printable, "nonce judged otherwise", input);
    return 0;
  }
  auto saved = bv::account::read_saved(input);
  if (!saved) return 0;
  const std::string written = bv::account::saved_json(*saved);
  auto again = bv::account::read_saved(written);
  check(again && *again == *saved, "written sign-in does not read back equal", written);
  return 0;
}
