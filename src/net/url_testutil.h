#pragma once
// A small JSON reader for the URL conformance files: just enough to walk arrays of objects of
// strings. Lone UTF-16 surrogates in "\u" escapes become U+FFFD, as a browser's URL API sees
// them. (The project's JSON reader is strict and refuses those surrogates, and with them the
// whole file.)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::net::testing {

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  std::string text;  // string value, or the number's text
  std::vector<JsonValue> items;
  // Object members in order: keys[i] names values[i]. (A pair holding the type being defined
  // is not allowed; a vector of it is.)
  std::vector<std::string> keys;
  std::vector<JsonValue> values;

  const JsonValue* get(std::string_view key) const;
  // The member's string, or none when it is absent or not a string.
  std::optional<std::string> string_member(std::string_view key) const;
};

// Reads a whole document; none when it is not well-formed.
std::optional<JsonValue> read_json(std::string_view text);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace bv::net::testing
