/*
 * Encodes bytes as unpadded base64url. Unpadded base64url and padded standard base64 are both
 * decoded by one strict decoder that differs only in the last two alphabet letters. The decoder
 * adds six bits per character to an accumulator and emits a byte whenever eight are held.
 */
#include "base/codec.h"

namespace bv {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `c62` and `c63` are the last two letters of the alphabet: "-_" for base64url, "+/" for base64.
int value_of(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

// Decodes unpadded text of either alphabet; `name` goes into the failure texts.
Result<Bytes> decode(std::string_view text, char c62, char c63, std::string_view name) {
  // A 4n+1 length leaves one character, six bits, which cannot make a whole byte.
  if (text.size() % 4 == 1)
    return fail("invalid " + std::string(name) + " length", ErrorCode::invalid_input);
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c, c62, c63);
    if (v < 0) return fail("invalid " + std::string(name) + " character", ErrorCode::invalid_input);
    // Older bits shift off the top of the unsigned accumulator; only the lowest bits, at most
    // twelve, are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
    }
  }
  // The leftover bits (2 or 4) must be zero; otherwise two spellings would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail("invalid " + std::string(name) + " trailing bits", ErrorCode::invalid_input);
  }
  return out;
}
}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds 4n/3 up, since unpadded output has exactly that many characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One leftover byte needs two characters and two leftover bytes need three; no padding is added.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<Bytes> base64url_decode(std::string_view text) {
  return decode(text, '-', '_', "base64url");
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length", ErrorCode::invalid_input);
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), '+', '/', "base64");
}

}  // namespace bv
