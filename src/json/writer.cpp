// Compact JSON: no spaces, no line breaks, nothing after the last closing bracket.
#include <array>
#include <string>

#include "json/json.h"
#include "json/plain_bytes.h"

namespace bv::json {

namespace {

// 0: written as it stands; otherwise the letter of a short escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The place of the first byte from `i` on that needs an escape, or the end.
std::size_t next_escape(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (n - i >= 8 && !detail::any_needs_look(p + i, false)) i += 8;
  while (i < n && kEscape[p[i]] == 0) ++i;
  return i;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    char esc = kEscape[static_cast<unsigned char>(text[i])];
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += esc;
    if (esc == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace detail {

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::number:
      out += v.number_text();
      return;
    case Kind::string:
      write_string(out, v.as_string());
      return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.key);
        out += ':';
        write_value(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace detail

std::string write(const Value& value) {
  std::string out;
  detail::write_value(out, value);
  return out;
}

}  // namespace bv::json
