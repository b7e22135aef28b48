// The minisign verifier on any bytes: as a public key, and as the signature file of one release
// under a fixed key. A signature can only verify when it is one that the key's owner made for the
// data (here the two in the seed corpus, made by the minisign tool): any other text that verifies
// would be a forgery, so the trusted comment that comes back must be theirs.
//
// Random bytes rarely keep a signature file's shape, so a custom mutator rewrites the lines of
// the file instead: the bytes under a base64 line (algorithm, key id, signature), the comment
// lines, the line breaks and the order of the lines; now and then libFuzzer's own mutation.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/codec.h"
#include "fuzz_check.h"
#include "updates/minisign.h"

using bv::fuzz::check;
namespace minisign = bv::updates::minisign;

namespace {

constexpr std::string_view kPublicKey = "RWQPbM0n1wz1UHTZAK21gSuKBYPjsFE6sGp6V47ZetP8iLitoYbRvU4j";
constexpr std::string_view kData = "brivano vesk release 1.0.2\n";
constexpr std::string_view kTrustedComment = "timestamp:1765800000 file:data";

std::string base64_encode(const bv::Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) |
                       (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Changes the bytes under a base64 line: one byte, the algorithm, the key id or the length.
bool mutate_base64(std::string& line, std::minstd_rand& rng) {
  auto decoded = bv::base64_decode(line);
  if (!decoded || decoded->empty()) return false;
  bv::Bytes& b = *decoded;
  switch (rng() % 5) {
    case 0:
      b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:  // the algorithm: "Ed" (legacy) or "ED" (prehashed), or neither
      if (b.size() >= 2) b[1] = "DdX"[rng() % 3];
      break;
    case 2:  // the key id
      for (size_t i = 2; i < std::min<size_t>(10, b.size()); ++i)
        b[i] = static_cast<uint8_t>(rng());
      break;
    case 3:
      b.resize(rng() % (b.size() + 8));
      break;
    default:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)),
               static_cast<uint8_t>(rng()));
  }
  line = base64_encode(b);
  return true;
}

// Rewrites a comment line: its prefix, or its text.
void mutate_comment(std::string& line, std::minstd_rand& rng) {
  static constexpr std::string_view kPrefixes[] = {
      "untrusted comment: ", "trusted comment: ", "trusted comment:", "Trusted comment: ", ""};
  const size_t colon = line.find(": ");
  std::string text = colon == std::string::npos ? line : line.substr(colon + 2);
  switch (rng() % 4) {
    case 0:
      line = std::string(kPrefixes[rng() % std::size(kPrefixes)]) + text;
      return;
    case 1:
      line = "trusted comment: " + std::string(kTrustedComment);
      return;
    case 2:
      if (!text.empty()) text.erase(rng() % text.size(), 1 + rng() % 4);
      break;
    default:
      text.insert(rng() % (text.size() + 1), 1, " \t:\r\0x"[rng() % 6]);
  }
  line = (colon == std::string::npos ? "" : line.substr(0, colon + 2)) + text;
}

std::string mutate_lines(std::string_view input, std::minstd_rand& rng) {
  std::vector<std::string> lines = lines_of(input);
  const size_t at = rng() % lines.size();
  std::string& line = lines[at];
  switch (rng() % 6) {
    case 0:
    case 1:
      if (!mutate_base64(line, rng)) mutate_comment(line, rng);
      break;
    case 2:
      mutate_comment(line, rng);
      break;
    case 3:  // a line break: "\r\n", a blank line, or none
      if (rng() % 2) {
        line += '\r';
      } else if (rng() % 2) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::string());
      } else if (at + 1 < lines.size()) {
        line += lines[at + 1];
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      }
      break;
    case 4:
      std::swap(line, lines[rng() % lines.size()]);
      break;
    default:
      if (rng() % 2) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
      } else if (lines.size() > 1) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
      }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  if (size == 0 || rng() % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const std::string out = mutate_lines(bv::fuzz::as_text(data, size), rng);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::copy(out.begin(), out.end(), data);
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const minisign::PublicKey key = [] {
    auto parsed = minisign::parse_public_key(kPublicKey);
    check(parsed.has_value(), "the fixed public key does not read");
    return *parsed;
  }();
  const std::string_view input = bv::fuzz::as_text(data, size);
  (void)minisign::parse_public_key(input);
  auto comment = minisign::verify(key, input, kData);
  if (comment)
    check(*comment == kTrustedComment, "a signature not made by the key verified", input);
  // The same signature over other data never verifies.
  check(!minisign::verify(key, input, "brivano vesk release 1.0.3\n"), "verified other data",
        input);
  return 0;
}
