#include "net/url_testutil.h"

#include "base/utf8.h"

#include <fstream>
#include <sstream>

namespace bv::net::testing {

namespace {

// Holds only a view, so the text must outlive the Reader; pos_ moves forward except when a
// surrogate pair turns out not to be one.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Anything but whitespace after the value fails the document, e.g. "[1] x".
  std::optional<JsonValue> document() {
    auto v = value(0);
    skip_ws();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool eat(char c) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // No word boundary is checked: "nullx" reads "null" and then fails at the next expected
  // delimiter or in document().
  bool literal(std::string_view word) {
    if (s_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  std::optional<JsonValue> value(int depth) {
    // Nesting deeper than 64 is refused, which bounds the recursion on hostile input.
    if (depth > 64) return std::nullopt;
    skip_ws();
    if (pos_ >= s_.size()) return std::nullopt;
    JsonValue v;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = JsonValue::Kind::object;
      if (eat('}')) return v;
      // Keys must be strings; duplicate keys are all kept, in order.
      do {
        skip_ws();
        auto key = string();
        if (!key || !eat(':')) return std::nullopt;
        auto member = value(depth + 1);
        if (!member) return std::nullopt;
        v.keys.push_back(std::move(*key));
        v.values.push_back(std::move(*member));
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    } else if (c == '[') {
      ++pos_;
      v.kind = JsonValue::Kind::array;
      if (eat(']')) return v;
      do {
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    } else if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      v.kind = JsonValue::Kind::string;
      v.text = std::move(*text);
    } else if (literal("null")) {
      v.kind = JsonValue::Kind::null;
    } else if (literal("true")) {
      v.kind = JsonValue::Kind::boolean;
      v.boolean = true;
    } else if (literal("false")) {
      v.kind = JsonValue::Kind::boolean;
    } else {
      // Any run of these characters is taken as a number and stored as text unchecked, so "1-2e"
      // passes.
      size_t start = pos_;
      while (pos_ < s_.size() &&
             std::string_view("+-.0123456789eE").find(s_[pos_]) != std::string_view::npos)
        ++pos_;
      if (pos_ == start) return std::nullopt;
      v.kind = JsonValue::Kind::number;
      v.text = std::string(s_.substr(start, pos_ - start));
    }
    return v;
  }

  // Consumes characters even when it fails; the failure ends the whole string anyway.
  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::optional<std::string> string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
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
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(pos_).starts_with("\\u")) {
            size_t save = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (*cp >= 0xD800 && *cp <= 0xDFFF) *cp = 0xFFFD;
          // Lone surrogates of the suite are kept as their three-byte forms.
          bv::append_utf8(out, static_cast<char32_t>(*cp));
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before a closing quote.
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Linear scan returning the first member of that key; on a non-object, keys is empty, so the
// answer is null.
const JsonValue* JsonValue::get(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

std::optional<std::string> JsonValue::string_member(std::string_view key) const {
  const JsonValue* v = get(key);
  if (!v || v->kind != Kind::string) return std::nullopt;
  return v->text;
}

std::optional<JsonValue> read_json(std::string_view text) { return Reader(text).document(); }

// Binary mode keeps the bytes exactly as stored, with no newline translation.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace bv::net::testing
