/*
 * Converts bytes to lowercase hex text and back. Decoding accepts upper and lower case digits, and
 * fails on an odd length or on any character that is not a hex digit.
 */
#include "base/codec.h"

namespace bv {

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The high nibble comes first, so the byte 0xa7 becomes 'a' then '7'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0)
    return fail("hex text has an odd number of digits", ErrorCode::invalid_input);
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex digit", ErrorCode::invalid_input);
    // For "a7", hi is 10 and lo is 7, giving 0xa7. Empty text passes both checks and yields empty
    // bytes.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace bv
