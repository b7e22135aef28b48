#pragma once
// The JSON document model: `Value` (a DOM that keeps member order and number texts), `parse` to
// read any document into one, and `write` for compact JSON. Binding documents straight to C++
// records is in json/json.h.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace bv::json {

// ---------------------------------------------------------------------------------------------
// DOM

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// How a number reads: an integer from 0 to 2^64-1, a negative integer from -2^63 to -1, or
// anything else (a fraction, an exponent, -0, or an integer out of those ranges).
enum class NumberKind : std::uint8_t { unsigned_integer, negative_integer, floating };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // in document order; duplicate keys are kept as read

  Value() noexcept;  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  static Value number(I n);
  static Value number(double d);  // shortest text that reads back the same; NaN/inf become null
  static Value string(std::string s);
  static Value array(Array items = {});
  // Two functions, not a default argument: Member is incomplete here, and clang builds the
  // default `{}` where it is declared.
  static Value object();
  static Value object(Object members);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_number() const noexcept { return kind_ == Kind::number; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  bool as_bool() const noexcept { return bool_; }  // false unless a boolean
  NumberKind number_kind() const noexcept { return number_kind_; }
  std::string_view number_text() const noexcept;  // the number as written ("" unless a number)
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<double> as_double() const noexcept;
  const std::string& as_string() const noexcept;  // "" unless a string
  const Array& as_array() const noexcept;         // empty unless an array
  Array& as_array();                         // makes this an (empty) array first if it is not one
  const Object& as_object() const noexcept;  // empty unless an object
  Object& as_object();                       // makes this an (empty) object first if not one

  // The value of the last member named `key` (later members win, as in most readers), or nullptr.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Replaces the value of the last member named `key`, or appends a member. Turns null into {}.
  Value& set(std::string key, Value value);
  // Appends to an array. Turns null into [].
  Value& push_back(Value value);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  // One payload at a time keeps a value small: documents of 100,000 records hold millions.
  Kind kind_ = Kind::null;
  NumberKind number_kind_ = NumberKind::unsigned_integer;
  bool bool_ = false;
  std::variant<std::monostate, std::string, Array, Object> data_;  // text: string or number

  static Value number_from_text(std::string text, NumberKind kind);
  friend class detail_access;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadOptions {
  // Documents from outside (network answers, bridge messages) must set a cap; 0 means none.
  std::size_t max_bytes = 0;
  // Called now and then between the elements of a long list with a count of leading bytes of the
  // text that the reader will never look at again, so that the caller may drop them while a
  // large document is read. Error positions stay right.
  std::function<void(std::size_t)> forget;
};

// Nesting deeper than this many arrays/objects fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

struct ReadError {
  std::string message;   // e.g. "missing field `entries`"
  std::size_t line = 0;  // from 1; 0 when the failure has no place (size cap, from_value)
  std::size_t column = 0;
  // Reading a document into a Value whose top level is an object: the key of the member whose
  // value (or colon) failed to read, as decoded; empty when the failure lies outside any member
  // (its key itself, the braces and commas, the text after the object) or for other types.
  std::string member;
  // message + " at line {} column {}" (just the message when there is no place).
  std::string text() const;
};

template <std::integral I>
  requires(!std::same_as<I, bool>)
Value Value::number(I n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  NumberKind kind = NumberKind::unsigned_integer;
  if constexpr (std::is_signed_v<I>) {
    if (n < 0) kind = NumberKind::negative_integer;
  }
  return number_from_text(std::string(buf, res.ptr), kind);
}

// Reads any document: the failure texts are those of json/json.h's `read`.
[[nodiscard]] Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// Compact JSON (no spaces), members in their order.
[[nodiscard]] std::string write(const Value& value);

// Appends `text` as a JSON string: quotation mark, backslash and U+0000..U+001F escaped (\n \r \t
// \b \f, others as \u00xx), everything else as it stands. `text` is expected to be UTF-8.
void write_string(std::string& out, std::string_view text);

}  // namespace bv::json
