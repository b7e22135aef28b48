// base64url both ways: any bytes encode to a text that decodes to them, and a text that decodes
// is the one encoding of its bytes (no padding, no stray bits, no other alphabet).
#include "base/codec.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = bv::fuzz::as_text(data, size);
  const std::string encoded = bv::base64url_encode(input);
  auto decoded = bv::base64url_decode(encoded);
  bv::fuzz::check(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()),
                                              decoded->size()) == input,
                  "encoding does not decode back", encoded);
  for (char c : encoded) {
    bv::fuzz::check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_',
                    "encoding outside the alphabet", encoded);
  }
  auto read = bv::base64url_decode(input);
  if (read) {
    bv::fuzz::check(bv::base64url_encode(*read) == input, "a second text decodes to the same bytes",
                    input);
  }
  return 0;
}
