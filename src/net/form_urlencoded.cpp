/*
 * Reads and writes form-urlencoded text. Parsing splits on '&' and '=', maps '+' to a space and
 * decodes; encoding percent-encodes each run between spaces and joins the runs with '+'.
 * query_value is built on the parser.
 */
#include "net/form_urlencoded.h"

#include <algorithm>

#include "net/idna.h"
#include "net/url.h"

namespace bv::net {

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  size_t start = 0;
  // The <= also handles the piece after a final '&'; start then becomes size + 1 and ends the
  // loop, so "a=1&" gives "a=1" and an empty piece that is dropped.
  while (start <= input.size()) {
    size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::string name, value;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      name = piece;
    } else {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    // '+' is replaced before percent-decoding, so "%2B" still decodes to a literal plus.
    for (char& c : name) {
      if (c == '+') c = ' ';
    }
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    pairs.emplace_back(utf8_decode_lossy(percent_decode(name)),
                       utf8_decode_lossy(percent_decode(value)));
  }
  return pairs;
}

std::string form_urlencoded_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    // find returns npos when no space is left, and min clamps it to the size: "a b" becomes "a"
    // "+" "b", and "a " ends as "a+".
    const size_t space = std::min(text.find(' ', start), text.size());
    out += percent_encode(text.substr(start, space - start), PercentEncodeSet::form_urlencoded);
    if (space < text.size()) out += '+';
    start = space + 1;
  }
  return out;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencoded_encode(name);
    out += '=';
    out += form_urlencoded_encode(value);
  }
  return out;
}

std::optional<std::string> query_value(const Url& url, std::string_view key) {
  std::optional<std::string> found;
  bool seen = false;
  for (auto& [name, value] : form_urlencoded_parse(url.query().value_or(""))) {
    if (name != key) continue;
    // A second pair with the key gives no result, even when both values are equal.
    if (seen) return std::nullopt;
    seen = true;
    found = std::move(value);
  }
  // A key that is present but has an empty value also gives no result.
  if (!found || found->empty()) return std::nullopt;
  return found;
}

}  // namespace bv::net
