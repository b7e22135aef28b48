/*
 * Checks mod ids and turns a well-formed mod link into the site path of its mod page.
 */
#include "shell/mod_links.h"

#include "shell/browser_login.h"

namespace bv::shell {

bool is_mod_id(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string mod_page_path(const net::Url& url, std::string_view mod_id) {
  std::string path = "/mods/" + std::string(mod_id);
  if (auto view = query_value(url, "view"); view && *view == "3d") path += "?view=3d";
  return path;
}

std::optional<std::string> parse_mod_link(const net::Url& url) {
  if (url.has_opaque_path()) return std::nullopt;
  const std::string path = url.path();
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Drops the leading slash and at most one trailing slash. "/" alone leaves an empty id and
  // "abc//" leaves "abc/", and is_mod_id refuses both.
  std::string_view id = std::string_view(path).substr(1);
  if (path.size() > 1 && path.back() == '/') id.remove_suffix(1);
  if (url.scheme() != "brivano-vesk" || !url.has_host() || url.hostname() != "mods" || url.port() ||
      !url.username().empty() || !url.password().empty()) {
    return std::nullopt;
  }
  // The length limit is checked before the character scan.
  if (id.size() > 128 || !is_mod_id(id)) return std::nullopt;
  return mod_page_path(url, id);
}

}  // namespace bv::shell
