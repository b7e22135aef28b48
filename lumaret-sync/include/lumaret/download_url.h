#pragma once
// The download-URL rule. The URL is parsed once, by the WHATWG URL parser, and the checked
// parse is what the download must fetch: callers keep the returned Url and never parse the
// original text again.
#include <span>
#include <string>
#include <string_view>

#include "lumaret/error.h"
#include "net/url.h"

namespace lumaret {

// The URL parser's own limit: a longer text is no URL anywhere in the program.
inline constexpr size_t kMaxUrlLength = bv::net::kMaxUrlLength;

// True for "localhost" and, with surrounding brackets removed, a dotted-decimal IPv4 address
// whose first number is 127 or the IPv6 address ::1. Nothing is looked up.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// https, or http to a loopback host; no credentials; a host among `allowed_hosts` (ASCII case
// ignored, ports never matter). Failures are BadUrl: "not a URL", "not an absolute URL",
// "credentials in URL", "{scheme} is not allowed, use https", "host {host} is not allowed".
[[nodiscard]] Result<bv::net::Url> check_download_url(std::string_view url,
                                                      std::span<const std::string> allowed_hosts);

}  // namespace lumaret
