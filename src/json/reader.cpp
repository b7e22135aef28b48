// The byte-level reader shared by `parse` and the record binding.
//
// Where reading stops on a failure is part of the failure text, so every step below keeps to one
// discipline: a byte that is consumed moves the cursor before a failure is raised about it
// (`fail`), a byte that is only looked at is named by its own column (`fail_peek`), and failures
// that a record or list raises about itself ("missing field", "duplicate field", "invalid length")
// are placed when that record or list has been closed as far as it can be (`fail_unplaced`).
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "json/json.h"
#include "json/plain_bytes.h"

namespace bv::json::detail {

namespace {

// Byte classes for the string scanner: 0 plain ASCII, 1 quotation mark, backslash or control
// character, 2 first byte of a multi-byte sequence (or a stray byte).
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  // Value-initialized, so every byte not set below is class 0 (plain).
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  // Every byte from 0x80 on is class 2, continuation bytes included, so the scanner asks
  // `utf8_sequence_length` whether a well-formed sequence starts there.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Advances over plain string bytes (printable ASCII other than the quotation mark and the
// backslash), eight at a time while none of the eight needs a look, then one at a time.
inline const unsigned char* skip_plain(const unsigned char* s, const unsigned char* e) {
  while (e - s >= 8 && !any_needs_look(s, true)) s += 8;
  while (s < e && kStringClass[*s] == 0) ++s;
  // Points at the first byte that needs a look, or at `e`. For `abc"x` it returns a pointer to the
  // quotation mark.
  return s;
}

// Returns -1 for any byte that is not a hex digit. `read_hex4` treats -1 as an invalid escape.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kControl =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Failures

bool Reader::fail(std::string message) {
  // Placed at the cursor, which has already moved past the consumed byte. For `\q` the cursor lies
  // after `q`, so the column counts `q` itself.
  failed_ = true;
  placed_ = true;
  error_index_ = static_cast<std::size_t>(p_ - begin_);
  message_ = std::move(message);
  return false;
}

// Places the failure one past the cursor, so the column names the looked-at byte just as `fail`
// names a consumed one. At end of input the index is clamped to the input length.
bool Reader::fail_peek(std::string message) {
  failed_ = true;
  placed_ = true;
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  std::size_t index = static_cast<std::size_t>(p_ - begin_) + 1;
  error_index_ = index < len ? index : len;
  message_ = std::move(message);
  return false;
}

// Leaves `error_index_` untouched. `place_here` sets it once the enclosing record or list has been
// closed as far as it can be.
bool Reader::fail_unplaced(std::string message) {
  failed_ = true;
  placed_ = false;
  message_ = std::move(message);
  return false;
}

bool Reader::duplicate_field(std::string_view key) {
  std::string message = "duplicate field `";
  message += key;
  message += '`';
  return fail_unplaced(std::move(message));
}

bool Reader::missing_field(std::string_view key) {
  std::string message = "missing field `";
  message += key;
  message += '`';
  return fail_unplaced(std::move(message));
}

bool Reader::invalid_length(std::size_t found, std::string_view expected) {
  std::string message = "invalid length ";
  message += std::to_string(found);
  message += ", expected ";
  message += expected;
  return fail_unplaced(std::move(message));
}

// For example, found 3 with name `Entry` and 7 fields gives "invalid length 3, expected struct
// Entry with 7 elements". A count of 1 uses the singular "element".
bool Reader::invalid_struct_length(std::size_t found, std::string_view name, std::size_t fields) {
  std::string expected = "struct ";
  expected += name;
  expected += " with ";
  expected += std::to_string(fields);
  expected += fields == 1 ? " element" : " elements";
  return invalid_length(found, expected);
}

// Only an unplaced failure is moved. A failure that is already placed keeps its position, so
// calling this after an inner failure is harmless.
void Reader::place_here() noexcept {
  if (failed_ && !placed_) {
    placed_ = true;
    error_index_ = static_cast<std::size_t>(p_ - begin_);
  }
}

// Counts the newlines between the last forgotten offset and the cursor, and records where the last
// one lies. Later `error` calls then only scan text after `forgotten_`. The new offset is then
// passed to `forget_`.
void Reader::forget_here() {
  const auto here = static_cast<std::size_t>(p_ - begin_);
  const char* at = begin_ + forgotten_;
  while (const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(p_ - at))) {
    at = static_cast<const char*>(nl);
    ++forgotten_lines_;
    last_forgotten_newline_ = static_cast<std::size_t>(at - begin_);
    ++at;
  }
  forgotten_ = here;
  (*forget_)(here);
}

// An unplaced failure carries only its message and member, with no line or column.
ReadError Reader::error() const {
  ReadError e;
  e.message = message_;
  e.member = member_;
  if (!placed_) return e;
  // Every failure lies after the forgotten text, which only the counts stand for.
  std::string_view before(begin_ + forgotten_, error_index_ - forgotten_);
  // The line start is taken from the last newline in the retained text before the failure. Failing
  // that, it is the byte after the last forgotten newline, or offset 0 when no newline has been
  // seen.
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl != std::string_view::npos          ? forgotten_ + nl + 1
                           : last_forgotten_newline_ != SIZE_MAX ? last_forgotten_newline_ + 1
                                                                 : 0;
  // Example: text `a\nbc` with the failure index at 3 gives `before` = `a\nb`, so `line_start` =
  // 2, line = 2 and column = 1.
  std::size_t line = 1 + forgotten_lines_;
  for (std::size_t i = forgotten_; i < line_start; ++i) {
    if (begin_[i] == '\n') ++line;
  }
  e.line = line;
  e.column = error_index_ - line_start;
  return e;
}

// Called before the bracket is eaten, so the failure names the bracket itself. The counter stays
// decremented on failure.
bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lists and maps

int Reader::next_element_slow(bool& first) {
  // Returns 1 when an element follows, 0 at `]` and -1 after a failure. The `]` is not eaten here,
  // because `end_seq` eats it. In `[,1]` the leading comma counts as the first element's byte, so
  // reading that value fails with "expected value".
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek("expected `,` or `]`");
      return -1;
    }
    first = false;
  } else {
    fail_peek("EOF while parsing a list");
    return -1;
  }
  // A `]` right after a comma, as in `[1,]`.
  if (c == ']') {
    fail_peek("trailing comma");
    return -1;
  }
  if (c < 0) {
    fail_peek(std::string(kEofValue));
    return -1;
  }
  return 1;
}

// Like `next_element_slow`, but it also eats the key's opening quote, so the key reader starts
// inside the string.
int Reader::next_key_slow(bool& first) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek("expected `,` or `}`");
      return -1;
    }
    first = false;
  } else {
    fail_peek("EOF while parsing an object");
    return -1;
  }
  if (c == '"') {
    eat();
    return 1;
  }
  if (c == '}') {
    fail_peek("trailing comma");
  } else if (c < 0) {
    fail_peek(std::string(kEofValue));
  } else {
    fail_peek("key must be a string");
  }
  return -1;
}

// The returned view points into the input only when the key ends before any escape or non-ASCII
// byte. Otherwise it points into `scratch_` and holds only until `scratch_` is reused.
bool Reader::read_key(std::string_view& key) {
  // Keys almost never hold escapes: hand out a view of the input when they don't.
  const char* start = p_;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end_);
  s = skip_plain(s, e);
  // `skip_plain` stopped at the closing quote, so the key is plain. On any other stop, decoding
  // restarts from `p_`, which has not moved.
  if (s < e && *s == '"') {
    p_ = reinterpret_cast<const char*>(s) + 1;
    key =
        std::string_view(start, static_cast<std::size_t>(reinterpret_cast<const char*>(s) - start));
    return true;
  }
  if (!read_string_body(scratch_)) return false;
  key = scratch_;
  return true;
}

bool Reader::expect_colon_slow() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// On failure, a closing `]`, or a comma and the whitespace after it, is stepped over so that
// `place_here` puts an unplaced failure after them. On success, where the caller stopped before
// `]`, a comma followed by `]` is a trailing comma, and anything else is trailing characters.
bool Reader::end_seq(bool ok) {
  int c = peek_ws();
  if (!ok) {
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      peek_ws();
    }
    place_here();
    return false;
  }
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c >= 0) return fail_peek("trailing characters");
  return fail_peek("EOF while parsing a list");
}

// Same role as `end_seq`, but on failure only a closing `}` is stepped over.
bool Reader::end_map(bool ok) {
  int c = peek_ws();
  if (!ok) {
    if (c == '}') eat();
    place_here();
    return false;
  }
  if (c == '}') {
    eat();
    return true;
  }
  // A comma where `}` was expected is reported as a trailing comma.
  if (c == ',') return fail_peek("trailing comma");
  if (c >= 0) return fail_peek("trailing characters");
  return fail_peek("EOF while parsing an object");
}

// ---------------------------------------------------------------------------------------------
// Strings

bool Reader::read_hex4(unsigned& out) {
  // With fewer than four bytes left, the cursor moves to the end, so the failure is placed at end
  // of input.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(*p_));
    // The cursor passes each digit before it is checked, so a bad digit is placed after itself.
    ++p_;
    if (h < 0) return fail("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

// After the opening quote. Decodes into `out` (replacing its content) in one pass: runs of plain
// bytes are appended whole. Bytes that are not well-formed UTF-8 are noted and reported once the
// string has been read to its end, as the position after the string.
bool Reader::read_string_body(std::string& out) {
  // `run` marks where the pending plain bytes begin. Well-formed multi-byte sequences stay in the
  // run, and the run is appended whole at a backslash or at the closing quote.
  out.clear();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end_);
  const unsigned char* run = s;
  bool bad_utf8 = false;
  for (;;) {
    s = skip_plain(s, e);
    if (s == e) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    unsigned char c = *s;
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
      p_ = reinterpret_cast<const char*>(s + 1);
      if (bad_utf8) return fail("invalid unicode code point");
      return true;
    }
    // A bad byte is skipped one at a time so that the rest of the string is still checked. The
    // UTF-8 failure is raised only at the closing quote.
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(s, e);
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      s += n;
      continue;
    }
    if (c < 0x20) {
      // The control character is consumed first, so the column names it.
      p_ = reinterpret_cast<const char*>(s + 1);
      return fail(std::string(kControl));
    }
    // Backslash.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
    p_ = reinterpret_cast<const char*>(s + 1);
    if (p_ == end_) return fail("EOF while parsing a string");
    char esc = *p_++;
    switch (esc) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate with no high surrogate before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low surrogate.
          if (p_ == end_) return fail("EOF while parsing a string");
          // The offending byte is consumed before the failure, so it is counted in the column.
          if (*p_ != '\\') {
            ++p_;
            return fail("unexpected end of hex escape");
          }
          ++p_;
          if (p_ == end_) return fail("EOF while parsing a string");
          if (*p_ != 'u') {
            ++p_;
            return fail("unexpected end of hex escape");
          }
          ++p_;
          unsigned low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
    // Scanning resumes after the escape, and a new plain run begins there.
    s = reinterpret_cast<const unsigned char*>(p_);
    run = s;
  }
}

// After the opening quote of a string whose content is not kept (a value of an unknown key). It
// must still be well-formed: escapes, no raw control characters, UTF-8.
bool Reader::skip_string() {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end_);
  bool bad_utf8 = false;
  for (;;) {
    s = skip_plain(s, e);
    if (s == e) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    unsigned char c = *s;
    if (c == '"') {
      p_ = reinterpret_cast<const char*>(s + 1);
      if (bad_utf8) return fail("invalid unicode code point");
      return true;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(s, e);
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      s += n;
      continue;
    }
    if (c < 0x20) {
      p_ = reinterpret_cast<const char*>(s);
      return fail(std::string(kControl));
    }
    p_ = reinterpret_cast<const char*>(s + 1);
    if (p_ == end_) return fail("EOF while parsing a string");
    char esc = *p_++;
    switch (esc) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        break;
      }
      default:
        return fail("invalid escape");
    }
    s = reinterpret_cast<const unsigned char*>(p_);
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers

// After the sign (if any) has been consumed; `start` is where the number began. Integers are
// accumulated exactly; anything else is converted from its text.
bool Reader::parse_number(bool positive, Number& out, bool check_range, const char* start) {
  // Overflow test: with `sig` = 1844674407370955161, the digit 5 still fits (giving UINT64_MAX),
  // but the digit 6 sets `overflow`. Once set, `sig` stops growing.
  if (p_ == end_) return fail(std::string(kEofValue));
  char first = *p_++;
  std::uint64_t sig = 0;
  bool overflow = false;
  // A leading zero followed by a digit, as in `01`, is rejected.
  if (first == '0') {
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (p_ < end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return fail("invalid number");
  }
  // An integer too large for 64 bits is handed to the text conversion like a float.
  bool is_float = overflow;
  int c = peek();
  if (c == '.') {
    is_float = true;
    ++p_;
    if (!is_digit(peek())) {
      if (p_ == end_) return fail_peek(std::string(kEofValue));
      return fail_peek("invalid number");
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    ++p_;
    c = peek();
    if (c == '+' || c == '-') ++p_;
    if (p_ == end_) return fail(std::string(kEofValue));
    char d = *p_++;
    if (!is_digit(d)) return fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    if (positive) {
      out.kind = NumberKind::unsigned_integer;
      out.u = sig;
      return true;
    }
    // Accepts values down to -2^63, since `0 - sig` wraps to `INT64_MIN` for 2^63. `-0` has `sig`
    // 0 and so goes to `classify_number`.
    if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = NumberKind::negative_integer;
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
  }
  // The text includes the sign, because `start` precedes it.
  out = classify_number(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  // Only a result that rounds to infinity is out of range. `read_value_at` passes false, so DOM
  // numbers keep their text whatever their size.
  if (check_range && out.kind == NumberKind::floating &&
      (out.f == std::numeric_limits<double>::infinity() ||
       out.f == -std::numeric_limits<double>::infinity())) {
    return fail("number out of range");
  }
  return true;
}

// A number whose value is not kept: the same grammar, without conversion.
bool Reader::skip_number() {
  // Checks the same grammar as `parse_number`, but never converts, so no value is out of range
  // here.
  if (p_ == end_) return fail("invalid number");
  char first = *p_++;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return fail("invalid number");
  }
  int c = peek();
  if (c == '.') {
    ++p_;
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    ++p_;
    c = peek();
    if (c == '+' || c == '-') ++p_;
    if (p_ == end_) return fail("invalid number");
    if (!is_digit(*p_++)) return fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Matches the rest of a literal whose first letter has already been eaten.
bool Reader::read_ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) return fail(std::string(kEofValue));
    if (*p_++ != want) return fail("expected ident");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Leaves

bool Reader::invalid_type(std::string_view expected, std::string_view expected_name) {
  // Scalars are consumed whole, so the message can describe the value and the failure is placed
  // after it. Brackets are only named and are not consumed.
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!read_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!read_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!read_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const char* start = p_;
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n, true, start)) return false;
      found = describe(n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!read_string_body(s)) return false;
      found = describe(Value::string(std::move(s)));
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return fail_peek("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  message += expected_name;
  return fail(std::move(message));
}

bool Reader::open_string() {
  int c = peek_ws();
  if (c == '"') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek(std::string(kEofValue));
  return invalid_type("a string");
}

bool Reader::read_string(std::string& out) { return open_string() && read_string_body(out); }

// The view may point into `scratch_`, as in `read_key`.
bool Reader::read_string_view(std::string_view& out) { return open_string() && read_key(out); }

bool Reader::read_bool(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    eat();
    out = true;
    return read_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return read_ident("alse");
  }
  if (c < 0) return fail_peek(std::string(kEofValue));
  return invalid_type("a boolean");
}

// A non-null value is left unconsumed for the caller to read.
bool Reader::read_null_or(bool& is_null) {
  int c = peek_ws();
  is_null = c == 'n';
  if (!is_null) return true;
  eat();
  return read_ident("ull");
}

// The fast path reads at most 19 digits, which always fit in 64 bits. A 20th digit, a `.` or an
// exponent sends the value to `parse_number`, which also covers leading zeros and negatives. For
// `42,` it stops at the comma with v = 42.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  const char* start = p_;
  // Fast path: a plain decimal integer that fits.
  if (c != '0' && c != '-') {
    const char* s = p_;
    std::uint64_t v = 0;
    int digits = 0;
    while (s < end_ && is_digit(*s) && digits < 19) {
      v = v * 10 + static_cast<unsigned>(*s - '0');
      ++s;
      ++digits;
    }
    if (s == end_ || (!is_digit(*s) && *s != '.' && *s != 'e' && *s != 'E')) {
      p_ = s;
      if (v > max)
        return fail("invalid value: integer `" + std::to_string(v) + "`, expected " +
                    std::string(expected));
      out = v;
      return true;
    }
  }
  bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n, true, start)) return false;
  if (n.kind == NumberKind::floating) {
    return fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  // A negative integer, or one above `max`, is an invalid value rather than an invalid type.
  if (n.kind == NumberKind::negative_integer || n.u > max) {
    return fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
  }
  out = n.u;
  return true;
}

// Accepts either a bare `"word"` or `{"word": null}`. On success, `index` is the word's position
// in `words`.
bool Reader::read_variant(std::span<const std::string_view> words, std::size_t& index) {
  auto match = [&](std::string_view word) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        index = i;
        return true;
      }
    }
    return fail("unknown variant `" + std::string(word) + "`, expected " + one_of(words));
  };
  int c = peek_ws();
  if (c == '"') {
    eat();
    std::string_view word;
    return read_key(word) && match(word);
  }
  if (c == '{') {
    // {"word": null}
    if (!enter()) return false;
    eat();
    c = peek_ws();
    if (c < 0) return fail_peek(std::string(kEofValue));
    if (c != '"') return invalid_type("variant identifier");
    eat();
    std::string_view word;
    if (!read_key(word) || !match(word) || !expect_colon()) return false;
    c = peek_ws();
    if (c < 0) return fail_peek(std::string(kEofValue));
    if (c != 'n') return invalid_type("unit");
    eat();
    if (!read_ident("ull")) return false;
    // Depth is restored before the closing brace is checked.
    leave();
    c = peek_ws();
    if (c == '}') {
      eat();
      return true;
    }
    if (c < 0) return fail("EOF while parsing an object");
    return fail("expected value");
  }
  if (c < 0) return fail_peek(std::string(kEofValue));
  return fail_peek("expected value");
}

// ---------------------------------------------------------------------------------------------
// Any value: into a DOM, or skipped

bool Reader::read_value(Value& out) {
  // Places any unplaced failure raised inside the value at the point where reading stopped.
  if (!read_value_at(out)) {
    place_here();
    return false;
  }
  return true;
}

}  // namespace bv::json::detail

namespace bv::json {

// Gives the reader access to Value's private number constructor.
class detail_access {
 public:
  // Keeps the number's source text along with its kind.
  static Value number(std::string text, NumberKind kind) {
    return Value::number_from_text(std::move(text), kind);
  }
};

namespace detail {

bool Reader::read_value_at(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek(std::string(kEofValue));
    case 'n':
      eat();
      out = Value();
      return read_ident("ull");
    case 't':
      eat();
      out = Value::boolean(true);
      return read_ident("rue");
    case 'f':
      eat();
      out = Value::boolean(false);
      return read_ident("alse");
    case '"': {
      eat();
      std::string s;
      if (!read_string_body(s)) return false;
      out = Value::string(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      Value::Array items;
      bool first = true;
      bool ok = true;
      for (;;) {
        int k = next_element(first);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        // The element is built in place. A partly read element is dropped along with the whole
        // list on failure.
        if (!read_value_at(items.emplace_back())) {
          ok = false;
          break;
        }
      }
      leave();
      if (!end_seq(ok)) return false;
      out = Value::array(std::move(items));
      return true;
    }
    case '{': {
      // Depth is still at its initial value, so this object is the outermost one. Only there does
      // `member_` record the key whose value failed.
      const bool outermost = remaining_depth_ == kMaxDepth + 1;
      if (!enter()) return false;
      eat();
      Value::Object members;
      bool first = true;
      bool ok = true;
      for (;;) {
        int k = next_key(first);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        // Members are appended in input order, so a repeated key becomes a second member.
        Member& m = members.emplace_back();
        if (!read_string_body(m.key)) {
          ok = false;
          break;
        }
        if (!expect_colon() || !read_value_at(m.value)) {
          if (outermost) member_ = std::move(m.key);
          ok = false;
          break;
        }
      }
      leave();
      if (!end_map(ok)) return false;
      out = Value::object(std::move(members));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        const char* start = p_;
        bool positive = c != '-';
        if (!positive) eat();
        Number n;
        // `check_range` is false here, so an overflowing number is stored from its text instead of
        // failing.
        if (!parse_number(positive, n, false, start)) return false;
        out =
            detail_access::number(std::string(start, static_cast<std::size_t>(p_ - start)), n.kind);
        return true;
      }
      return fail_peek("expected value");
  }
}

// Skips one well-formed value without building it. Nesting is tracked on a byte stack rather
// than by recursion, so a deep unknown value cannot exhaust the call stack.
bool Reader::skip_value() {
  // Holds one `[` or `{` for each open bracket, innermost last.
  std::string stack;
  for (;;) {
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1:
        return fail_peek(std::string(kEofValue));
      case 'n':
        eat();
        if (!read_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!read_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!read_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        eat();
        stack += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-') {
          eat();
          if (!skip_number()) return false;
        } else if (is_digit(c)) {
          if (!skip_number()) return false;
        } else {
          return fail_peek("expected value");
        }
    }
    // After a value (or an opening bracket): close what can be closed, then expect the next
    // member or element.
    bool accept_comma = !opened;
    // `accept_comma` is false right after an opening bracket, so `[]` closes at once while in
    // `[,1]` the comma is read as a value and fails.
    for (;;) {
      if (stack.empty()) return true;
      char frame = stack.back();
      c = peek_ws();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      // Right after an opening bracket, the next byte must start the first element (or key).
      break;
    }
    // Inside an object, a key and a colon come before the next value.
    if (stack.back() == '{') {
      int k = peek_ws();
      if (k == '"') {
        eat();
      } else if (k < 0) {
        return fail_peek("EOF while parsing an object");
      } else {
        return fail_peek("key must be a string");
      }
      if (!skip_string() || !expect_colon()) return false;
    }
  }
}

}  // namespace detail

// Uses the same reader path as the record binding, with `Value` as the target type.
Result<Value> parse(std::string_view text, const ReadOptions& options) {
  return read<Value>(text, options);
}

}  // namespace bv::json
