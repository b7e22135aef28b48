#pragma once
// The "sha256" field of release entries and install records: the lower-case hex of a file's
// SHA-256. Such a text (nearly every one) is held as its 32 bytes inside the object, so that a
// release or a state of 100,000 files holds no 100,000 small strings for its digests. Any other
// text (which manifest validation refuses, and which a hand-edited record may hold) is kept as
// it was read, so that it is checked, compared and written back as it stands. Everywhere else the
// value behaves as its text.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace lumaret {

class Sha256Text {
 public:
  static constexpr std::size_t kDigestSize = 32;

  Sha256Text() noexcept = default;  // the empty text
  // Implicit, like the std::string it stands for.
  Sha256Text(std::string_view text);  // NOLINT(google-explicit-constructor)
  Sha256Text(const std::string& text) : Sha256Text(std::string_view(text)) {}  // NOLINT
  Sha256Text(const char* text) : Sha256Text(std::string_view(text)) {}         // NOLINT
  // The text of a digest's bytes.
  explicit Sha256Text(std::span<const std::uint8_t, kDigestSize> digest) noexcept;

  // The digest form, nearly every value, is copied and compared inline.
  Sha256Text(const Sha256Text& other) : bytes_(other.bytes_), form_(other.form_) {
    if (form_ == Form::text) copy_text();
  }
  Sha256Text& operator=(const Sha256Text& other);
  Sha256Text(Sha256Text&& other) noexcept;
  Sha256Text& operator=(Sha256Text&& other) noexcept;
  ~Sha256Text() {
    if (form_ == Form::text) release();
  }

  // True when the text is 64 lower-case hex digits.
  [[nodiscard]] bool is_lower_hex() const noexcept { return form_ == Form::digest; }
  [[nodiscard]] std::size_t size() const noexcept {
    return form_ == Form::digest ? 2 * kDigestSize : text().size();
  }
  [[nodiscard]] std::string str() const;
  void append_to(std::string& out) const;
  [[nodiscard]] std::size_t hash() const noexcept;

  friend bool operator==(const Sha256Text& a, const Sha256Text& b) noexcept {
    // A text that spells a digest is always held as one, so the forms differ only when the texts
    // do.
    if (a.form_ != b.form_) return false;
    if (a.form_ == Form::digest) return a.bytes_ == b.bytes_;
    return a.text() == b.text();
  }
  // Against any text (a template, so that a std::string or a literal is not converted first).
  template <class S>
    requires std::convertible_to<const S&, std::string_view> && (!std::same_as<S, Sha256Text>)
  friend bool operator==(const Sha256Text& a, const S& b) {
    return a.equals(std::string_view(b));
  }
  friend std::ostream& operator<<(std::ostream& out, const Sha256Text& text);

 private:
  enum class Form : unsigned char {
    text,    // other_(): the text on the heap, or none for the empty text
    digest,  // bytes_: the digest
  };
  [[nodiscard]] bool equals(std::string_view other_text) const;
  // Form::text: the heap text, or none for the empty text.
  [[nodiscard]] const std::string* other() const noexcept {
    const std::string* text = nullptr;
    std::memcpy(&text, bytes_.data(), sizeof text);
    return text;
  }
  [[nodiscard]] std::string_view text() const noexcept {
    const std::string* t = other();
    return t ? std::string_view(*t) : std::string_view();
  }
  void set_other(const std::string* text) noexcept;
  void copy_text();  // Form::text, right after its bytes were copied: a copy of its own
  void release() noexcept;

  // A digest, or (Form::text) the address of the heap text. Bytes, not a pointer member, keep
  // the object's alignment at 1, so that it fills the record's padding.
  std::array<std::uint8_t, kDigestSize> bytes_{};
  Form form_ = Form::text;
};

}  // namespace lumaret

template <>
struct std::hash<lumaret::Sha256Text> {
  std::size_t operator()(const lumaret::Sha256Text& text) const noexcept { return text.hash(); }
};
