#include "net/idna.h"

#include "base/ascii.h"
#include "base/utf8.h"

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>

namespace bv::net {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The ideographic, full-width and half-width full stops separate labels just like "." does.
std::string unify_label_separators(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (size_t i = 0; i < domain.size(); ++i) {
    std::string_view rest = domain.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
      out += '.';
      i += 2;
    } else {
      out += domain[i];
    }
  }
  return out;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-32 (the input is well-formed UTF-8: the host parser decodes it leniently first)

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    out += cp;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Punycode (RFC 3492), for labels that libidn2 will not encode itself

namespace punycode {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
constexpr uint64_t kMax = 0x7FFFFFFF;

uint32_t adapt(uint64_t delta, uint64_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

char encode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<uint32_t> decode_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return std::nullopt;
}

uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

std::optional<std::string> encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint64_t basic = out.size();
  uint64_t handled = basic;
  if (basic > 0) out += '-';
  uint64_t n = kInitialN, delta = 0;
  uint32_t bias = kInitialBias;
  while (handled < input.size()) {
    uint64_t m = UINT64_MAX;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    if (delta > kMax) return std::nullopt;
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta > kMax) return std::nullopt;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += encode_digit(static_cast<uint32_t>(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out += encode_digit(static_cast<uint32_t>(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view input) {
  std::u32string out;
  size_t b = input.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
    out += static_cast<char32_t>(input[j]);
  }
  uint64_t n = kInitialN, i = 0;
  uint32_t bias = kInitialBias;
  for (size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const uint64_t old_i = i;
    uint64_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      auto digit = decode_digit(input[in++]);
      if (!digit) return std::nullopt;
      i += *digit * w;
      if (i > kMax) return std::nullopt;
      const uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      w *= kBase - t;
      if (w > kMax) return std::nullopt;
    }
    bias = adapt(i - old_i, out.size() + 1, old_i == 0);
    n += i / (out.size() + 1);
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    i %= out.size() + 1;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

}  // namespace punycode

// ---------------------------------------------------------------------------------------------
// Labels through libidn2

// One label through libidn2's UTS #46 mapping and IDNA checks; the libidn2 status on failure.
std::expected<std::string, int> lookup(const std::string& label) {
  uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &raw,
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<uint8_t, FreeDeleter> out(raw);
  if (rc != IDN2_OK || !out) return std::unexpected(rc == IDN2_OK ? IDN2_MALLOC : rc);
  return ascii_lowercase(reinterpret_cast<const char*>(out.get()));
}

// libidn2 applies the IDNA2008 rules on hyphens and label lengths, which browsers leave off.
bool is_hyphen_or_length_error(int rc) {
  return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || rc == IDN2_PUNYCODE_BIG_OUTPUT ||
         rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN;
}

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

bool is_right_to_left(char32_t c) {
  const UCharDirection dir = u_charDirection(static_cast<UChar32>(c));
  return dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC || dir == U_ARABIC_NUMBER;
}

// Whether a label may be cut into pieces before its code point `i` without changing what the
// pieces map to or making a piece break a rule that the whole label keeps: before a code point
// that starts a new NFC composition, is neither a mark nor a joiner nor follows a non-joiner and,
// in a label with right-to-left text, only before a right-to-left letter (each piece of such a
// label must begin with one). A cut elsewhere could only make a piece fail, never let a wrong one
// through: the whole label's own rules are checked apart (uts46_label).
bool may_cut_before(const std::u32string& label, size_t i, bool right_to_left) {
  const auto c = static_cast<UChar32>(label[i]);
  if (right_to_left) {
    const UCharDirection dir = u_charDirection(c);
    if (dir != U_RIGHT_TO_LEFT && dir != U_RIGHT_TO_LEFT_ARABIC) return false;
  } else if (c < 0x80) {
    return true;
  }
  // A zero-width non-joiner may need the letter after it (a zero-width joiner only a virama
  // before it).
  if (is_joiner(label[i]) || label[i - 1] == 0x200C || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0)
    return false;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  return U_SUCCESS(status) && unorm2_hasBoundaryBefore(nfc, c);
}

// The mapped, checked Unicode form of a label that libidn2 refused only for its hyphens or its
// length, as libidn2's code point table sees it. The label goes through libidn2 in pieces short
// enough for its length limit (see may_cut_before), with every "-" stood in for by a digit that
// the piece does not otherwise hold. All other checks of libidn2 still apply to each piece.
std::optional<std::u32string> map_label_leniently(std::u32string label) {
  constexpr size_t kPiece = 8;
  const bool right_to_left = std::any_of(label.begin(), label.end(), is_right_to_left);
  // The small and full-width hyphen-minus map to "-": they are stood in for like it.
  std::replace_if(
      label.begin(), label.end(), [](char32_t c) { return c == 0xFE63 || c == 0xFF0D; }, U'-');
  std::u32string mapped;
  size_t start = 0;
  while (start < label.size()) {
    size_t end = start + 1;
    while (end < label.size() &&
           !(end - start >= kPiece && may_cut_before(label, end, right_to_left)))
      ++end;
    const std::u32string piece = label.substr(start, end - start);
    start = end;
    const auto hyphens = static_cast<size_t>(std::count(piece.begin(), piece.end(), U'-'));
    bool done = false;
    for (char32_t stand_in = U'0'; stand_in <= U'9' && !done; ++stand_in) {
      if (hyphens > 0 && piece.find(stand_in) != std::u32string::npos) continue;
      std::u32string replaced = piece;
      std::replace(replaced.begin(), replaced.end(), U'-', stand_in);
      auto ascii = lookup(to_utf8(replaced));
      if (!ascii) return std::nullopt;
      std::u32string unicode;
      if (starts_with_ace_prefix(*ascii)) {
        auto decoded = punycode::decode(std::string_view(*ascii).substr(4));
        if (!decoded) return std::nullopt;
        unicode = std::move(*decoded);
      } else {
        unicode = to_utf32(*ascii);
      }
      if (hyphens > 0) {
        if (static_cast<size_t>(std::count(unicode.begin(), unicode.end(), stand_in)) != hyphens)
          continue;  // the mapping made this digit too: try another stand-in
        std::replace(unicode.begin(), unicode.end(), stand_in, U'-');
      }
      mapped += unicode;
      done = true;
    }
    if (!done) return std::nullopt;
  }
  return mapped;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The whole label through UTS #46 as the URL Standard applies it (non-transitional, joiners and
// bidirectional text checked, hyphens and DNS lengths not): its mapped Unicode form, or none when
// it fails. This checks what the pieces of map_label_leniently cannot see: the rules over the
// whole label and the composition across the cuts.
std::optional<std::u32string> uts46_label(const std::string& label) {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  if (!idna || label.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(label.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      uidna_labelToUnicodeUTF8(idna.get(), label.data(), static_cast<int32_t>(label.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return to_utf32(out);
}

bool all_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Punycode takes time quadratic in the label's length, so the way round libidn2's limits is
// only taken for domains of a size a person could have written.
constexpr size_t kLenientDomainLimit = 4096;

Result<std::string> label_to_ascii(const std::string& label, bool lenient) {
  auto direct = lookup(label);
  if (direct) return *direct;
  const bool ace = starts_with_ace_prefix(label);
  // libidn2's Punycode decoder refuses basic code points other than letters, digits and "-",
  // which an A-label written by the way round below may hold ("(" for one): such a label is
  // decoded and checked here instead, so that a host this parser wrote reads back as itself.
  const bool ace_with_other_ascii = ace && direct.error() == IDN2_PUNYCODE_BAD_INPUT;
  if (!lenient || !(is_hyphen_or_length_error(direct.error()) || ace_with_other_ascii))
    return fail("invalid international domain name", ErrorCode::invalid_input);

  if (ace) {
    // An A-label stays as written, provided it decodes to a valid, already mapped U-label.
    const std::string lower = ascii_lowercase(label);
    auto decoded = punycode::decode(std::string_view(lower).substr(4));
    if (decoded && !decoded->empty() && !all_ascii(*decoded)) {
      auto mapped = map_label_leniently(*decoded);
      if (mapped && *mapped == *decoded && uts46_label(lower) == *decoded) return lower;
    }
    return fail("invalid international domain name", ErrorCode::invalid_input);
  }
  auto mapped = map_label_leniently(to_utf32(label));
  if (!mapped || uts46_label(label) != *mapped)
    return fail("invalid international domain name", ErrorCode::invalid_input);
  if (all_ascii(*mapped)) return to_utf8(*mapped);
  auto encoded = punycode::encode(*mapped);
  if (!encoded) return fail("invalid international domain name", ErrorCode::invalid_input);
  return "xn--" + *encoded;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view input) {
  std::string domain = unify_label_separators(input);
  if (domain.find('\0') != std::string::npos)
    return fail("invalid domain character", ErrorCode::invalid_input);
  std::string result;
  result.reserve(domain.size());
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = std::string_view(domain).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      result += ascii_lowercase(label);
    } else {
      auto mapped = label_to_ascii(std::string(label), domain.size() <= kLenientDomainLimit);
      if (!mapped) return std::unexpected(mapped.error());
      result += *mapped;
    }
    if (dot == std::string::npos) break;
    result += '.';
    start = dot + 1;
  }
  if (result.empty()) return fail("empty host", ErrorCode::invalid_input);
  return result;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int seen = 0;
    bool ok = true;
    while (seen < needed) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lower || c > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (ok) {
      out.append(bytes.substr(i, j - i));
    } else {
      // The bytes consumed so far form one maximal subpart; the offending byte is read again.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace bv::net
