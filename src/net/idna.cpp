#include "net/idna.h"

#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace bv::net {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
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

// One label that is not plain ASCII, or claims to be Punycode, through libidn2.
Result<std::string> label_to_ascii(const std::string& label) {
  uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &raw,
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<uint8_t, FreeDeleter> out(raw);
  if (rc != IDN2_OK || !out) return fail("invalid international domain name");
  return ascii_lowercase(reinterpret_cast<const char*>(out.get()));
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view input) {
  std::string domain = unify_label_separators(input);
  if (domain.find('\0') != std::string::npos) return fail("invalid domain character");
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
      auto mapped = label_to_ascii(std::string(label));
      if (!mapped) return std::unexpected(mapped.error());
      result += *mapped;
    }
    if (dot == std::string::npos) break;
    result += '.';
    start = dot + 1;
  }
  if (result.empty()) return fail("empty host");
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
