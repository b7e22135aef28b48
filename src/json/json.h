#pragma once
// The program's one JSON reader and writer: binding documents to C++ records.
//
// Two ways in:
//   * `parse` (json/value.h) reads any document into a `Value`;
//   * `read<T>` binds a document straight to a C++ type (a record, a list, a string ...) while it
//     is being read, so that the first failure stops reading at the right place and the failure
//     text names it exactly ("missing field `entries` at line 1 column 230").
// One way out: `write` gives compact JSON (no spaces), records in their declared key order.
//
// Failure texts and their positions follow a fixed wording that the stored record formats rely on:
// "trailing characters", "duplicate field `size`", "missing field `entries`",
// "invalid length 7, expected struct Manifest with 8 elements",
// "invalid value: integer `-1`, expected u64", "invalid type: floating point `1.0`, expected u64",
// "invalid type: null, expected a string", "unknown variant `Deflate`, expected `deflate` or
// `store`", each followed by " at line {} column {}" (line from 1; column = bytes of that line
// consumed when reading stopped, so the last byte read, or the offending byte for a byte that was
// only looked at).
//
// Declaring a record (fields in declaration order = key order of written JSON):
//
//   struct Entry { std::string path; std::uint64_t size; Method method; };
//   template <> struct bv::json::Record<Entry> {
//     static constexpr std::string_view name = "Entry";   // "struct Entry" in failure texts
//     static constexpr auto fields = std::tuple{
//         bv::json::field("path", &Entry::path),
//         bv::json::field("size", &Entry::size),
//         bv::json::field("method", &Entry::method)};
//   };
//   enum class Method { deflate, store };   // enumerators 0..N-1 in the words' order
//   template <> struct bv::json::Enum<Method> {
//     static constexpr std::array<std::string_view, 2> words = {"deflate", "store"};
//   };
//
// Field types: std::string, bool, std::uint32_t, std::uint64_t, bv::json::Value (any JSON),
// std::vector<T>, std::optional<T> (null or T; absent means nullopt), std::pair<A, B> (a JSON array
// of exactly two values), std::map<E, T> keyed by an enumeration (an object whose keys are its
// words; a repeated key keeps the last value), enumerations with `Enum<E>`, and records with
// `Record<R>`.
// `optional_field(...)` marks a field that may be absent (it keeps its default value, e.g. an
// empty list) and may be left out at the end of the array form. Everything is still written.
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace bv::json {

template <class T>
std::expected<T, ReadError> read_detailed(std::string_view text, const ReadOptions& options = {});

// The whole document must be one T, optionally surrounded by spaces, tabs, CR and LF.
template <class T>
[[nodiscard]] Result<T> read(std::string_view text, const ReadOptions& options = {}) {
  auto r = read_detailed<T>(text, options);
  if (!r) return fail(r.error().text(), ErrorCode::invalid_input);
  return std::move(*r);
}

// Binds one DOM value to T, giving the same descriptions of a mismatch without a position:
// "invalid type: string \"yes\", expected a boolean",
// "unknown variant `x`, expected one of `production`, `staging`, `local`".
// T: std::string, bool, std::uint32_t, std::uint64_t, Value, enumerations, and std::optional /
// std::vector / std::pair of those.
template <class T>
[[nodiscard]] Result<T> from_value(const Value& value);

// ---------------------------------------------------------------------------------------------
// Writing (never fails)

template <class T>
void write_to(std::string& out, const T& value);

template <class T>
[[nodiscard]] std::string write(const T& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Record and enumeration declarations

template <class T>
struct Record {};  // specialise with `name` and `fields`

template <class T>
struct Enum {};  // specialise with `words`

// Keys are plain identifiers: they are written as they stand, without escaping.
template <class C, class M>
struct Field {
  std::string_view key;
  M C::* member;
  bool optional;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::* member) {
  return {key, member, false};
}

template <class C, class M>
constexpr Field<C, M> optional_field(std::string_view key, M C::* member) {
  return {key, member, true};
}

template <class T>
concept RecordType = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

template <class T>
concept EnumType = std::is_enum_v<T> && requires { Enum<T>::words; };

// A type that JSON holds as a string, read and written through its text. Specialise with
//   static void from_text(std::string_view text, T& out);
//   static void write(std::string& out, const T& value);  // the JSON string, quotes included
template <class T>
struct StringForm {};

template <class T>
concept StringFormType = requires(std::string_view text, T& out, std::string& json, const T& v) {
  StringForm<T>::from_text(text, out);
  StringForm<T>::write(json, v);
};

// ---------------------------------------------------------------------------------------------
// Implementation

namespace detail {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";

// A number as the reader sees it: a 64-bit unsigned integer, a negative 64-bit integer, or a
// double for everything else.
struct Number {
  NumberKind kind = NumberKind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.0`"
std::string describe(const Number& n);
// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map"
std::string describe(const Value& v);
// "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> words);
Number classify_number(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text,
                  const std::function<void(std::size_t)>* forget = nullptr) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), forget_(forget) {}

  // After each element of a list: hands what lies before it to the forget callback, a mebibyte
  // at a time.
  void element_done() {
    if (forget_ && *forget_ && static_cast<std::size_t>(p_ - begin_) >= forgotten_ + kForgetStep) {
      forget_here();
    }
  }

  // Next byte after whitespace, not consumed; -1 at the end.
  int peek_ws() noexcept {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++p_;
    }
    return -1;
  }
  int peek() const noexcept { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() noexcept { ++p_; }

  // Failures. Each returns false so that callers can `return r.fail...(...)`.
  bool fail(std::string message);           // placed after the bytes consumed so far
  bool fail_peek(std::string message);      // placed on the byte looked at (not consumed)
  bool fail_unplaced(std::string message);  // placed by the enclosing record or list
  // The failures a record or list raises about itself (unplaced).
  bool duplicate_field(std::string_view key);
  bool missing_field(std::string_view key);
  // "invalid length {found}, expected {expected}"; with a record name: "struct {name} with {n}
  // elements".
  bool invalid_length(std::size_t found, std::string_view expected);
  bool invalid_struct_length(std::size_t found, std::string_view name, std::size_t fields);
  void place_here() noexcept;
  ReadError error() const;

  bool enter();  // one level deeper; fails at the limit
  void leave() noexcept { ++remaining_depth_; }

  // Sequence and map access. next_element: 1 = a value follows, 0 = ']' is next (not consumed),
  // -1 = failure. next_key: 1 = a key string follows and its quote is consumed.
  // Compact documents take the inline paths: a comma and the next value or key's quote right
  // after the previous value, the colon right after a key.
  int next_element(bool& first) {
    if (end_ - p_ >= 2) {
      const char c = first ? p_[0] : p_[1];
      if ((first || p_[0] == ',') && c != ']' && !is_space(c)) {
        p_ += first ? 0 : 1;
        first = false;
        return 1;
      }
    }
    return next_element_slow(first);
  }
  int next_key(bool& first) {
    if (!first && end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') {
      p_ += 2;
      return 1;
    }
    return next_key_slow(first);
  }
  bool read_key(std::string_view& key);  // after the quote; the view lives until the next read
  // After a key's opening quote: when the key is `expected` as it stands, consumes it and its
  // closing quote and gives true; else consumes nothing. `expected` must need no escape (a plain
  // identifier), so that its bytes in the text are the key itself.
  bool take_key(std::string_view expected) noexcept {
    const std::size_t n = expected.size();
    if (static_cast<std::size_t>(end_ - p_) <= n || p_[n] != '"' ||
        std::memcmp(p_, expected.data(), n) != 0) {
      return false;
    }
    p_ += n + 1;
    return true;
  }
  bool expect_colon() {
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return expect_colon_slow();
  }
  // Close a list or map whose body returned `ok`; on failure also place an unplaced failure.
  bool end_seq(bool ok);
  bool end_map(bool ok);

  // Leaves. Each first skips whitespace.
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out);  // the view lives until the next read
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_value(Value& out);
  bool read_null_or(bool& is_null);  // consumes a null; leaves anything else
  // An enumeration word, as a string or as {"word":null}; gives its index.
  bool read_variant(std::span<const std::string_view> words, std::size_t& index);
  bool skip_value();
  // The "invalid type" failure for the value that starts at the next byte (consumes it).
  bool invalid_type(std::string_view expected, std::string_view expected_name = {});

  bool at_end() noexcept { return peek_ws() < 0; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }

 private:
  static constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
  }
  int next_element_slow(bool& first);
  int next_key_slow(bool& first);
  bool expect_colon_slow();
  bool open_string();  // consumes a string's opening quote, or fails
  bool read_string_body(std::string& out);
  bool parse_number(bool positive, Number& out, bool check_range, const char* start);
  bool read_value_at(Value& out);
  bool skip_string();
  bool skip_number();
  bool read_ident(std::string_view rest);
  bool read_hex4(unsigned& out);

  void forget_here();

  static constexpr std::size_t kForgetStep = std::size_t{1} << 20;
  const char* begin_;
  const char* p_;
  const char* end_;
  const std::function<void(std::size_t)>* forget_;
  // The text before forgotten_ is gone: the newlines it held are counted here instead.
  std::size_t forgotten_ = 0;
  std::size_t forgotten_lines_ = 0;                // newlines before forgotten_
  std::size_t last_forgotten_newline_ = SIZE_MAX;  // place of the last of them; SIZE_MAX: none
  int remaining_depth_ = kMaxDepth + 1;
  bool failed_ = false;
  bool placed_ = false;
  std::size_t error_index_ = 0;
  std::string message_;
  std::string member_;  // see ReadError::member
  std::string scratch_;
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
inline constexpr bool always_false = false;

template <class T>
bool read_any(Reader& r, T& out);

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T, std::size_t I>
constexpr bool field_may_be_absent() {
  constexpr auto f = std::get<I>(Record<T>::fields);
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
  return f.optional || is_optional<M>::value;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_keys(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}

template <class T>
bool read_record_map(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>();
  static constexpr auto keys = field_keys<T>(std::make_index_sequence<n>{});
  std::array<bool, n> seen{};
  bool first = true;
  std::size_t guess = 0;  // written records hold their keys in declaration order
  for (;;) {
    int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    std::string_view key;
    std::size_t index = n;
    bool taken = false;
    if (guess < n) {
      // Each key's length is a constant here, so that the comparison needs no call.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((I == guess ? (taken = r.take_key(keys[I]), true) : false) || ...));
      }(std::make_index_sequence<n>{});
    }
    if (taken) {
      key = keys[guess];
      index = guess;
    } else {
      if (!r.read_key(key)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == key) {
          index = i;
          break;
        }
      }
    }
    guess = index + 1;
    if (index == n) {
      if (!r.expect_colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return r.duplicate_field(key);
    seen[index] = true;
    if (!r.expect_colon()) return false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((I == index ? (ok = read_any(r, out.*(std::get<I>(Record<T>::fields).member)), true)
                          : false) ||
              ...));
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((!seen[I] && !field_may_be_absent<T, I>()) ? (ok = r.missing_field(keys[I]), true)
                                                       : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

template <class T>
bool read_record_seq(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>();
  bool first = true;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((([&] {
             int k = r.next_element(first);
             if (k < 0) return false;
             if (k == 0) {
               // Only fields declared optional may be left out at the end (not plain
               // std::optional ones): they keep their default.
               if (std::get<I>(Record<T>::fields).optional) return true;
               return r.invalid_struct_length(I, Record<T>::name, n);
             }
             return read_any(r, out.*(std::get<I>(Record<T>::fields).member));
           }())
                ? false
                : (ok = false, true)) ||
           ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

template <class T>
bool read_record(Reader& r, T& out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(std::string(kEofValue));
  bool ok;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    ok = read_record_map(r, out);
    r.leave();
    ok = r.end_map(ok);
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    ok = read_record_seq(r, out);
    r.leave();
    ok = r.end_seq(ok);
  } else {
    ok = r.invalid_type("struct ", Record<T>::name);
  }
  if (!ok) r.place_here();
  return ok;
}

// A long list is given its room once, from the text its first elements took and the text that
// is left, instead of being moved at each doubling (for 100,000 records, half a dozen moves of
// everything read so far, each into fresh pages). The guess only counts when the elements would
// take no more memory than the text that is left, and a list that took much less than its guess
// gives the rest back, so that no list holds more than doubling would have left it.
inline constexpr std::size_t kListSample = 16;

template <class V>
void reserve_from_sample(Reader& r, V& out, std::size_t list_start) {
  const std::size_t taken = r.offset() - list_start;
  const std::size_t per_element = taken / kListSample;
  if (per_element == 0) return;
  const std::size_t more = r.left() / per_element;
  if (more > r.left() / sizeof(typename V::value_type)) return;
  out.reserve(out.size() + more + 1);
}

template <class V>
bool read_vector(Reader& r, V& out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(std::string(kEofValue));
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  r.eat();
  const std::size_t list_start = r.offset();
  const std::size_t had = out.size();
  bool ok = true;
  bool first = true;
  for (;;) {
    int k = r.next_element(first);
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    if (out.size() - had == kListSample) reserve_from_sample(r, out, list_start);
    out.emplace_back();
    if (!read_any(r, out.back())) {
      ok = false;
      break;
    }
    r.element_done();
  }
  if (out.size() - had > kListSample && out.capacity() > 2 * out.size()) out.shrink_to_fit();
  r.leave();
  ok = r.end_seq(ok);
  if (!ok) r.place_here();
  return ok;
}

template <class P>
bool read_pair(Reader& r, P& out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(std::string(kEofValue));
  if (c != '[') return r.invalid_type("a tuple of size 2");
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  auto element = [&](auto& slot, int index) {
    int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) return r.invalid_length(static_cast<std::size_t>(index), "a tuple of size 2");
    return read_any(r, slot);
  };
  bool ok = element(out.first, 0) && element(out.second, 1);
  r.leave();
  ok = r.end_seq(ok);
  if (!ok) r.place_here();
  return ok;
}

template <class M>
bool read_map(Reader& r, M& out) {
  using K = typename M::key_type;
  static_assert(EnumType<K>, "map keys are the words of an enumeration");
  const std::span<const std::string_view> words(Enum<K>::words);
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(std::string(kEofValue));
  if (c != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  r.eat();
  bool ok = true;
  bool first = true;
  for (;;) {
    int k = r.next_key(first);
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    std::string_view key;
    if (!r.read_key(key)) {
      ok = false;
      break;
    }
    std::size_t index = 0;
    while (index < words.size() && words[index] != key) ++index;
    if (index == words.size()) {
      ok = r.fail("unknown variant `" + std::string(key) + "`, expected " + one_of(words));
      break;
    }
    typename M::mapped_type value{};
    if (!r.expect_colon() || !read_any(r, value)) {
      ok = false;
      break;
    }
    out.insert_or_assign(static_cast<K>(index), std::move(value));
  }
  r.leave();
  ok = r.end_map(ok);
  if (!ok) r.place_here();
  return ok;
}

template <class T>
bool read_any(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.read_value(out);
  } else if constexpr (is_vector<T>::value) {
    return read_vector(r, out);
  } else if constexpr (is_optional<T>::value) {
    bool is_null = false;
    if (!r.read_null_or(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return read_any(r, out.emplace());
  } else if constexpr (is_pair<T>::value) {
    return read_pair(r, out);
  } else if constexpr (is_map<T>::value) {
    return read_map(r, out);
  } else if constexpr (StringFormType<T>) {
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    StringForm<T>::from_text(text, out);
    return true;
  } else if constexpr (EnumType<T>) {
    std::size_t index = 0;
    if (!r.read_variant(std::span<const std::string_view>(Enum<T>::words), index)) return false;
    out = static_cast<T>(index);
    return true;
  } else if constexpr (RecordType<T>) {
    return read_record(r, out);
  } else {
    static_assert(always_false<T>, "this type has no JSON binding");
  }
}

// ----- from_value

bool value_fail(std::string& err, const Value& v, std::string_view expected);
bool number_fail(std::string& err, std::string_view what, const Number& n,
                 std::string_view expected);
bool length_fail(std::string& err, std::size_t found, std::string_view expected);
bool variant_fail(std::string& err, std::string_view word, std::span<const std::string_view> words);

template <class T>
bool from_value_any(const Value& v, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return value_fail(err, v, "a string");
    out = v.as_string();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return value_fail(err, v, "a boolean");
    out = v.as_bool();
    return true;
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    constexpr std::string_view expected = std::is_same_v<T, std::uint32_t> ? "u32" : "u64";
    if (!v.is_number()) return value_fail(err, v, expected);
    Number n = classify_number(v.number_text());
    if (n.kind == NumberKind::floating) {
      return number_fail(err, "invalid type: ", n, expected);
    }
    if (n.kind == NumberKind::negative_integer || n.u > std::numeric_limits<T>::max()) {
      return number_fail(err, "invalid value: ", n, expected);
    }
    out = static_cast<T>(n.u);
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return value_fail(err, v, "a sequence");
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
      if (!from_value_any(item, out.emplace_back(), err)) return false;
    }
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return from_value_any(v, out.emplace(), err);
  } else if constexpr (is_pair<T>::value) {
    if (!v.is_array()) return value_fail(err, v, "a tuple of size 2");
    const auto& items = v.as_array();
    if (items.size() < 2) {
      return length_fail(err, items.size(), "a tuple of size 2");
    }
    if (!from_value_any(items[0], out.first, err) || !from_value_any(items[1], out.second, err))
      return false;
    if (items.size() > 2) {
      return length_fail(err, items.size(), "fewer elements in array");
    }
    return true;
  } else if constexpr (EnumType<T>) {
    std::span<const std::string_view> words(Enum<T>::words);
    const Value* payload = nullptr;
    std::string_view word;
    if (v.is_string()) {
      word = v.as_string();
    } else if (v.is_object()) {
      if (v.as_object().size() != 1) {
        err = "invalid value: map, expected map with a single key";
        return false;
      }
      word = v.as_object().front().key;
      payload = &v.as_object().front().value;
    } else {
      return value_fail(err, v, "string or map");
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        if (payload && !payload->is_null()) return value_fail(err, *payload, "unit");
        out = static_cast<T>(i);
        return true;
      }
    }
    return variant_fail(err, word, words);
  } else {
    static_assert(always_false<T>, "from_value does not bind this type");
  }
}

// ----- writing

void write_value(std::string& out, const Value& v);

template <class T>
void write_any(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(out, v);
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write_any(out, item);
    }
    out += ']';
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_any(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_pair<T>::value) {
    out += '[';
    write_any(out, v.first);
    out += ',';
    write_any(out, v.second);
    out += ']';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      // A key outside the declared words has no word to be written as (and no JSON key is null).
      if (static_cast<std::size_t>(key) >= std::size(Enum<typename T::key_type>::words)) continue;
      if (!first) out += ',';
      first = false;
      write_any(out, key);
      out += ':';
      write_any(out, item);
    }
    out += '}';
  } else if constexpr (StringFormType<T>) {
    StringForm<T>::write(out, v);
  } else if constexpr (EnumType<T>) {
    const auto& words = Enum<T>::words;
    auto index = static_cast<std::size_t>(v);
    // A value outside the declared words cannot be read back; null makes that visible.
    if (index < std::size(words)) {
      write_string(out, words[index]);
    } else {
      out += "null";
    }
  } else if constexpr (RecordType<T>) {
    out += '{';
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out += (I == 0 ? "\"" : ",\""), out += std::get<I>(Record<T>::fields).key,
        out += "\":", write_any(out, v.*(std::get<I>(Record<T>::fields).member))),
       ...);
    }(std::make_index_sequence<field_count<T>()>{});
    out += '}';
  } else {
    static_assert(always_false<T>, "this type has no JSON binding");
  }
}

}  // namespace detail

template <class T>
std::expected<T, ReadError> read_detailed(std::string_view text, const ReadOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return std::unexpected(ReadError{"JSON document too large: " + std::to_string(text.size()) +
                                     " bytes, the limit is " + std::to_string(options.max_bytes)});
  }
  detail::Reader r(text, &options.forget);
  T out{};
  if (!detail::read_any(r, out)) return std::unexpected(r.error());
  if (!r.at_end()) {
    r.fail_peek("trailing characters");
    return std::unexpected(r.error());
  }
  return out;
}

template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  std::string err;
  if (!detail::from_value_any(value, out, err)) {
    return fail(std::move(err), ErrorCode::invalid_input);
  }
  return out;
}

template <class T>
void write_to(std::string& out, const T& value) {
  detail::write_any(out, value);
}

}  // namespace bv::json
