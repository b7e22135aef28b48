#pragma once
// The JSON form of a Sha256Text: the string of its text.
#include "json/json.h"
#include "lumaret/sha256_text.h"

template <>
struct bv::json::StringForm<lumaret::Sha256Text> {
  static void from_text(std::string_view text, lumaret::Sha256Text& out) {
    out = lumaret::Sha256Text(text);
  }
  static void write(std::string& out, const lumaret::Sha256Text& value) {
    if (value.is_lower_hex()) {
      // Hex digits need no escape.
      out += '"';
      value.append_to(out);
      out += '"';
    } else {
      bv::json::write_string(out, value.str());
    }
  }
};
