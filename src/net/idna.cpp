#include "net/idna.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <memory>

#include "base/ascii.h"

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

// Whether some label of an ASCII domain (split on "." only) is an A-label candidate.
bool has_ace_label(std::string_view domain) {
  for (size_t start = 0;;) {
    const size_t dot = domain.find('.', start);
    if (starts_with_ace_prefix(domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL host parser applies it: non-transitional, joiners and bidirectional text
// checked, all of ASCII allowed (the host parser refuses its own set of code points afterwards).
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

// Hyphen placement and DNS lengths are not checked: browsers do not check them either.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The longest name, in either form, that goes through ICU, in bytes. ICU's mapping of a name with
// many labels to encode takes time that grows with the square of the name's length (2 MiB of
// one-letter labels would take a minute). A name that DNS can carry is at most 253 octets in
// ASCII form, and every code point that is not ignored adds at least one of them, so its UTF-8
// text stays near 1 KiB; the rest is room for ignored code points such as soft hyphens. The ASCII
// form is held to the same limit so that it reads back as itself, as its A-labels go through ICU
// again. ASCII names without an A-label never reach ICU and have no limit here.
constexpr size_t kMaxInternationalNameBytes = 4096;

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain) && !has_ace_label(domain)) {
    std::string lower = ascii_lowercase(domain);
    if (lower.empty()) return fail("empty host", ErrorCode::invalid_input);
    return lower;
  }
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > kMaxInternationalNameBytes)
    return fail("invalid international domain name", ErrorCode::invalid_input);
  // Mapping can lengthen the name; ICU names the size it needs when the first guess is short.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || n < 0)
      return fail("invalid international domain name", ErrorCode::invalid_input);
    if (static_cast<size_t>(n) > kMaxInternationalNameBytes)
      return fail("invalid international domain name", ErrorCode::invalid_input);
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return fail("empty host", ErrorCode::invalid_input);
    return out;
  }
  return fail("invalid international domain name", ErrorCode::invalid_input);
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
