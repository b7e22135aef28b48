#pragma once
// Mod links on the program's own scheme: brivano-vesk://mods/<mod id>[/][?view=3d].
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace bv::shell {

// Not empty, and every character an ASCII letter, digit, "-" or "_". (The length limit of 128
// is the link grammar's, checked by parse_mod_link.)
[[nodiscard]] bool is_mod_id(std::string_view text);

// "/mods/" + id, plus "?view=3d" when the link's single "view" value is exactly "3d".
[[nodiscard]] std::string mod_page_path(const net::Url& url, std::string_view mod_id);

// The mod page path of a mod link, or none when the URL is not one. The id is checked in the
// path as the parser leaves it, so a percent-encoded character makes the link invalid.
[[nodiscard]] std::optional<std::string> parse_mod_link(const net::Url& url);

}  // namespace bv::shell
