// The DOM value, and how values and numbers are described in failure texts.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "json/json.h"

namespace bv::json {

namespace {

// Shared empty payloads that the const accessors return by reference when a value holds another
// kind, so the reference does not depend on any particular value.
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;

// The shortest text that reads back as `f`, in the plain form failure texts use: "1.0", "0.5",
// "15000000000.0", "0.000001", "1e21", "1.5e-7", "-0.0". Integral values keep a ".0" so that
// they read as floating point; the exponent form takes over above 21 digits or below 1e-6.
std::string format_double(double f) {
  // Zero, NaN and the infinities are settled before the general path, which reads a mantissa and
  // an `e` exponent out of the to_chars text; signbit keeps negative zero apart as "-0.0".
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision, scientific to_chars gives the fewest digits that read back as `f`, e.g.
  // 1500.0 becomes "1.5e+03"; the steps below split that into a digit string and a power of ten.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The mantissa with its point removed: "1.5e+03" gives digits "15".
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // Integer from_chars takes a leading '-' but not '+', so a '+' after the `e` is stepped over:
  // "e+03" reads 3, "e-07" reads -7.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= |f| < 10^kk
  int k = kk - n;      // |f| = digits * 10^k
  // Whole numbers of at most 21 digits: 1500.0 has digits "15", exp10 3, kk 4, k 2, giving "15" +
  // "00" + ".0" = "1500.0".
  if (k >= 0 && kk <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A JSON number text as a double. Out-of-range results become infinity or zero, as a reader
// that rounds would give.
double text_to_double(std::string_view text) {
  double f = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), f);
  // Any result other than out of range is returned as it is, including the 0 left in `f` when
  // nothing parses. On out of range `f` is not set, so the text itself decides between zero and
  // infinity.
  if (res.ec != std::errc::result_out_of_range) return f;
  bool negative = !text.empty() && text.front() == '-';
  // Decimal magnitude: position of the first significant digit plus the exponent.
  long magnitude = 0;
  std::size_t i = negative ? 1 : 0;
  long int_digits = 0;
  bool seen_nonzero = false;
  long leading_fraction_zeros = 0;
  // Integer digits are counted from the first nonzero one, so "00123" gives 3.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    // Zeros after the point are counted only while no nonzero digit has been seen: "0.00012" gives
    // 3.
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seen_nonzero && text[i] == '0') ++leading_fraction_zeros;
      if (text[i] != '0') seen_nonzero = true;
    }
  }
  long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Growth stops past 1e8 so that a very long exponent cannot overflow `exp`; only the sign of
      // the final magnitude is used.
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (exp_negative) exp = -exp;
  }
  // Roughly the decimal exponent of the leading digit plus one: "123e400" gives 3 + 400 = 403,
  // hence infinity; "0.00012e-400" gives -3 - 400, hence zero.
  magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exp;
  double r = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -r : r;
}

// Rust-style quoting of a text in failure texts: string "a\"b\n".
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Quotation mark, backslash, newline, carriage return, tab and NUL get short escapes; every
    // other byte falls through to the checks below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    unsigned cp = 0;
    if (c < 0x20 || c == 0x7f) {
      cp = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      cp = (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) | 0x80u;  // C1 control character
      ++i;
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char hex[8];
    auto res = std::to_chars(hex, hex + sizeof hex, cp, 16);
    out += "\\u{";
    out.append(hex, static_cast<std::size_t>(res.ptr - hex));
    out += '}';
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

Value::Value() noexcept = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// A boolean lives in bool_ alone; data_ stays monostate.
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::number(double d) {
  // Non-finite doubles become null. Finite ones are stored as format_double text marked floating,
  // so 2.0 stays "2.0" and 1e300 becomes "1e300".
  if (!std::isfinite(d)) return Value();
  std::string text = format_double(d);
  return number_from_text(std::move(text), NumberKind::floating);
}

// The kind is taken as given and not checked against the text. It is what number_kind() reports
// and what as_u64 gates on.
Value Value::number_from_text(std::string text, NumberKind kind) {
  Value v;
  v.kind_ = Kind::number;
  v.number_kind_ = kind;
  v.data_ = std::move(text);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.kind_ = Kind::array;
  v.data_ = std::move(items);
  return v;
}

Value Value::object() { return object(Object{}); }

Value Value::object(Object members) {
  Value v;
  v.kind_ = Kind::object;
  v.data_ = std::move(members);
  return v;
}

// A view into the stored text, valid only while this value is neither changed nor destroyed.
std::string_view Value::number_text() const noexcept {
  return kind_ == Kind::number ? std::string_view(*std::get_if<std::string>(&data_))
                               : std::string_view();
}

// The stored kind must be unsigned_integer; the value itself comes from parsing the text again
// through classify_number.
std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (kind_ != Kind::number || number_kind_ != NumberKind::unsigned_integer) return std::nullopt;
  return detail::classify_number(number_text()).u;
}

// The stored kind is ignored and the text is classified. Negative integers pass, and unsigned ones
// pass only up to INT64_MAX, so "9223372036854775808" gives nullopt.
std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (kind_ != Kind::number) return std::nullopt;
  detail::Number n = detail::classify_number(number_text());
  if (n.kind == NumberKind::negative_integer) return n.i;
  if (n.kind == NumberKind::unsigned_integer && n.u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(n.u);
  return std::nullopt;
}

// Any number converts; text beyond the range of double gives infinity or zero rather than nullopt.
std::optional<double> Value::as_double() const noexcept {
  if (kind_ != Kind::number) return std::nullopt;
  return text_to_double(number_text());
}

const std::string& Value::as_string() const noexcept {
  return kind_ == Kind::string ? *std::get_if<std::string>(&data_) : kEmptyString;
}

const Value::Array& Value::as_array() const noexcept {
  return kind_ == Kind::array ? *std::get_if<Array>(&data_) : kEmptyArray;
}

// Any non-array is replaced, not just null, and what it held is dropped: a string value becomes
// [].
Value::Array& Value::as_array() {
  if (kind_ != Kind::array) *this = array();
  return *std::get_if<Array>(&data_);
}

const Value::Object& Value::as_object() const noexcept {
  return kind_ == Kind::object ? *std::get_if<Object>(&data_) : kEmptyObject;
}

Value::Object& Value::as_object() {
  if (kind_ != Kind::object) *this = object();
  return *std::get_if<Object>(&data_);
}

// The scan runs from the back, so of duplicate keys the last one is found; the cost is linear in
// the member count.
const Value* Value::find(std::string_view key) const noexcept {
  if (kind_ != Kind::object) return nullptr;
  const Object& members = *std::get_if<Object>(&data_);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Forwards to the const overload and casts the result back to mutable.
Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// The lookup comes first, so a replaced member keeps its place. Only a miss goes through
// as_object, which turns any non-object into {} before appending. The returned reference points
// into the member vector and is invalidated by later appends to it.
Value& Value::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  Object& members = as_object();
  members.push_back(Member{std::move(key), std::move(value)});
  return members.back().value;
}

// As with set, any non-array becomes [] first; the returned reference lasts only until the array
// grows again.
Value& Value::push_back(Value value) {
  Array& items = as_array();
  items.push_back(std::move(value));
  return items.back();
}

// Numbers compare by text, so 1.0 and 1 differ and number_kind_ plays no part. Arrays and objects
// compare element by element through the variant, so member order and duplicates count.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.bool_ == b.bool_;
    case Kind::number:
    case Kind::string:
    case Kind::array:
    case Kind::object:
      return a.data_ == b.data_;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Descriptions

namespace detail {

// Examples: "42" is unsigned 42 and "-9223372036854775808" is negative INT64_MIN. "-0", "1E2",
// "3.50" and "18446744073709551616" (which overflows from_chars) all fall to floating.
Number classify_number(std::string_view text) {
  Number n;
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // Empty text or a lone "-" is not an integer.
  bool integer = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      integer = false;
      break;
    }
  }
  if (integer) {
    std::uint64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) {
      if (!negative) {
        n.kind = NumberKind::unsigned_integer;
        n.u = v;
        return n;
      }
      // A zero magnitude is excluded, so -0 stays floating; the bound still lets the magnitude
      // 2^63 through for INT64_MIN.
      if (v != 0 && v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = NumberKind::negative_integer;
        // Unsigned negation wraps modulo 2^64, so the cast yields -v; for v = 2^63 that is
        // INT64_MIN.
        n.i = static_cast<std::int64_t>(0 - v);
        return n;
      }
    }
  }
  n.kind = NumberKind::floating;
  n.f = text_to_double(text);
  return n;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case NumberKind::unsigned_integer:
      return "integer `" + std::to_string(n.u) + "`";
    case NumberKind::negative_integer:
      return "integer `" + std::to_string(n.i) + "`";
    case NumberKind::floating:
      break;
  }
  return "floating point `" + format_double(n.f) + "`";
}

// A number is described from a fresh classification of its text, not from number_kind_.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return describe(classify_number(v.number_text()));
    case Kind::string: {
      std::string out = "string ";
      out += debug_quote(v.as_string());
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "null";
}

// Up to two words give "`a`" or "`a` or `b`", and none gives ""; three or more give "one of `a`,
// `b`, `c`".
std::string one_of(std::span<const std::string_view> words) {
  std::string out;
  if (words.size() <= 2) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      out += i == 0 ? "`" : " or `";
      out += words[i];
      out += '`';
    }
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += words[i];
    out += '`';
  }
  return out;
}

// `err` is overwritten, not appended to, and the result is false in every case.
bool value_fail(std::string& err, const Value& v, std::string_view expected) {
  err = "invalid type: ";
  err += describe(v);
  err += ", expected ";
  err += expected;
  return false;
}

// `what` is placed directly before the description, so it must carry its own trailing separator.
bool number_fail(std::string& err, std::string_view what, const Number& n,
                 std::string_view expected) {
  err = what;
  err += describe(n);
  err += ", expected ";
  err += expected;
  return false;
}

bool length_fail(std::string& err, std::size_t found, std::string_view expected) {
  err = "invalid length ";
  err += std::to_string(found);
  err += ", expected ";
  err += expected;
  return false;
}

bool variant_fail(std::string& err, std::string_view word,
                  std::span<const std::string_view> words) {
  err = "unknown variant `";
  err += word;
  err += "`, expected ";
  err += one_of(words);
  return false;
}

}  // namespace detail

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace bv::json
