/*
 * Keeps a SHA-256 value in one of two forms, with form_ telling which. Text that is exactly 64
 * lower-case hex digits is kept as the 32 digest bytes. Any other text is kept as a heap copy, and
 * that copy's pointer is stored in the first bytes of the same array. decode and encode convert
 * text to bytes and back through tables built at compile time. Moves hand the pointer to the new
 * owner and leave the source in text form with zeroed bytes, and release deletes the string only
 * in text form.
 */
#include "lumaret/sha256_text.h"

#include <cstring>
#include <ostream>

namespace lumaret {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of each lower-case hex digit; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kValue = [] {
  std::array<std::int8_t, 256> t{};
  // Upper-case hex stays -1, so a digest spelled with 'A' to 'F' is kept as text, not as bytes.
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

// The digest that `text` spells in lower-case hex, into `out`; false when it spells none.
bool decode(std::string_view text, std::array<std::uint8_t, Sha256Text::kDigestSize>& out) {
  if (text.size() != 2 * Sha256Text::kDigestSize) return false;
  // No early exit: nearly every text is a digest, and the loop then has no branch per byte.
  int bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kValue[static_cast<unsigned char>(text[2 * i])];
    const int lo = kValue[static_cast<unsigned char>(text[2 * i + 1])];
    // An invalid digit is -1 with all bits set, so a single one makes `bad` negative; e.g. "0g"
    // gives lo = -1 and decode fails. The & 0xf keeps the stored byte in range in the meantime.
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(((hi & 0xf) << 4) | (lo & 0xf));
  }
  return bad >= 0;
}

// The two digits of each byte.
constexpr std::array<std::array<char, 2>, 256> kPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  // E.g. byte 0xa7 gives {'a', '7'}.
  for (std::size_t b = 0; b < t.size(); ++b) t[b] = {kDigits[b >> 4], kDigits[b & 0xf]};
  return t;
}();

void encode(const std::array<std::uint8_t, Sha256Text::kDigestSize>& bytes, char* out) {
  for (std::uint8_t b : bytes) {
    std::memcpy(out, kPairs[b].data(), 2);
    out += 2;
  }
}

}  // namespace

Sha256Text::Sha256Text(std::string_view text) {
  if (decode(text, bytes_)) {
    form_ = Form::digest;
    return;
  }
  bytes_ = {};
  // Empty text allocates nothing.
  if (!text.empty()) set_other(new std::string(text));
}

Sha256Text::Sha256Text(std::span<const std::uint8_t, kDigestSize> digest) noexcept
    : form_(Form::digest) {
  std::memcpy(bytes_.data(), digest.data(), kDigestSize);
}

void Sha256Text::copy_text() {
  // Points this object at its own new copy of the text when other() gives one; a digest is left as
  // it is.
  if (const std::string* text = other()) set_other(new std::string(*text));
}

Sha256Text& Sha256Text::operator=(const Sha256Text& other) {
  // Builds the copy before move-assigning it, so the old string is released only once the copy
  // exists.
  if (this != &other) *this = Sha256Text(other);
  return *this;
}

Sha256Text::Sha256Text(Sha256Text&& other) noexcept : bytes_(other.bytes_), form_(other.form_) {
  other.bytes_ = {};
  other.form_ = Form::text;
}

Sha256Text& Sha256Text::operator=(Sha256Text&& other) noexcept {
  if (this != &other) {
    // The owned string is freed before its pointer is overwritten by the other's bytes.
    release();
    bytes_ = other.bytes_;
    form_ = other.form_;
    other.bytes_ = {};
    other.form_ = Form::text;
  }
  return *this;
}

void Sha256Text::set_other(const std::string* text) noexcept {
  // Only the pointer's own bytes are written; the rest of bytes_ keeps what it held.
  std::memcpy(bytes_.data(), &text, sizeof text);
}

void Sha256Text::release() noexcept {
  if (form_ == Form::text) delete other();
}

std::string Sha256Text::str() const {
  std::string out;
  append_to(out);
  return out;
}

void Sha256Text::append_to(std::string& out) const {
  if (form_ == Form::digest) {
    const std::size_t at = out.size();
    out.resize(at + 2 * kDigestSize);
    encode(bytes_, out.data() + at);
  } else {
    out += text();
  }
}

std::size_t Sha256Text::hash() const noexcept {
  if (form_ == Form::digest) {
    // The bytes of a digest are already evenly spread.
    std::size_t h = 0;
    std::memcpy(&h, bytes_.data(), sizeof h);
    return h;
  }
  return std::hash<std::string_view>{}(text());
}

bool Sha256Text::equals(std::string_view other_text) const {
  if (form_ == Form::digest) {
    std::array<std::uint8_t, kDigestSize> bytes{};
    // Only lower-case hex spelling the same 32 bytes matches, so the same digest in upper case is
    // unequal.
    return decode(other_text, bytes) && bytes == bytes_;
  }
  return text() == other_text;
}

std::ostream& operator<<(std::ostream& out, const Sha256Text& text) { return out << text.str(); }

}  // namespace lumaret
