#pragma once
// application/x-www-form-urlencoded, as the URL Standard reads and writes it (URL queries and
// HTML form bodies).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"

namespace bv::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&", drops empty pieces, splits each at its first "=" (none: the value is empty),
// turns "+" into a space, percent-decodes, and decodes UTF-8 with U+FFFD in place of invalid
// sequences. Never fails. A leading "?" is not special: pass `url.query()` without it.
[[nodiscard]] FormPairs form_urlencoded_parse(std::string_view input);

// One name or value: ASCII letters, digits and "*-._" stay, a space becomes "+", every other
// byte becomes "%XX" (upper-case hexadecimal).
[[nodiscard]] std::string form_urlencoded_encode(std::string_view text);

// "name=value" pairs joined with "&", each name and value encoded as above.
[[nodiscard]] std::string form_urlencoded_serialize(const FormPairs& pairs);

// The decoded value of `key` when exactly one pair of the URL's form-urlencoded query has that
// key and its value is not empty; none otherwise (an absent query counts as empty). Never fails.
[[nodiscard]] std::optional<std::string> query_value(const Url& url, std::string_view key);

}  // namespace bv::net
