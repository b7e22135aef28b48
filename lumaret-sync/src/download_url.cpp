#include "lumaret/download_url.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/ascii.h"

namespace lumaret {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers of 0 to 255 separated by dots.
std::optional<std::array<int, 4>> dotted_decimal(std::string_view s) {
  std::array<int, 4> parts{};
  size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    if (i == start || value > 255) return std::nullopt;
    parts[static_cast<size_t>(n)] = value;
  }
  if (i != s.size()) return std::nullopt;
  return parts;
}

// The scheme as written ("HTTPS"), or none when the text does not begin with one.
std::optional<std::string_view> raw_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return s.substr(0, i);
}

// The authority as written: after "scheme:" and its slashes, up to the path, query or fragment.
// The parser takes user information from it even when the name is empty ("https://@host"), so
// an "@" here is refused whatever the parse kept.
std::string_view raw_authority(std::string_view s, size_t scheme_len) {
  size_t i = scheme_len + 1;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  size_t end = s.find_first_of("/\\?#", i);
  return s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

// An allowed host written with a port ("host:443", "[::1]:8080") is compared without it.
std::string_view without_port(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string lowered = bv::ascii_lowercase(host);
  if (lowered == "localhost") return true;
  std::string_view h = lowered;
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  if (auto v4 = dotted_decimal(h)) return (*v4)[0] == 127;
  // inet_pton reads up to the first NUL: a host holding one ("::1\0x") is not the address.
  if (h.find('\0') != std::string_view::npos) return false;
  in6_addr addr;
  std::string text(h);
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1 &&
         std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

Result<bv::net::Url> check_download_url(std::string_view url,
                                        std::span<const std::string> allowed_hosts) {
  if (url.size() > kMaxUrlLength) return fail(Error::bad_url("not a URL"));
  const std::string text = bv::net::url_parser_input(url);
  const std::optional<std::string_view> scheme_written = raw_scheme(text);
  if (!scheme_written) return fail(Error::bad_url("not an absolute URL"));
  auto parsed = bv::net::Url::parse(text);
  if (!parsed) return fail(Error::bad_url("not a URL"));
  const bv::net::Url& u = *parsed;
  if (!u.has_host() || u.hostname().empty() || u.host_kind() == bv::net::HostKind::empty) {
    return fail(Error::bad_url("not an absolute URL"));
  }
  if (u.has_credentials() ||
      raw_authority(text, scheme_written->size()).find('@') != std::string_view::npos) {
    return fail(Error::bad_url("credentials in URL"));
  }
  const std::string host = bv::ascii_lowercase(u.hostname());
  const std::string& scheme = u.scheme();
  if (!(scheme == "https" || (scheme == "http" && is_loopback_host(host)))) {
    std::string shown =
        scheme == "http" || scheme == "https" ? scheme : std::string(*scheme_written);
    return fail(Error::bad_url(shown + " is not allowed, use https"));
  }
  for (const std::string& allowed : allowed_hosts) {
    if (bv::ascii_equal_ignoring_case(without_port(allowed), host)) return std::move(*parsed);
  }
  return fail(Error::bad_url("host " + host + " is not allowed"));
}

}  // namespace lumaret
