#pragma once
// The one set-up of every HTTP transfer the program makes, whichever client runs it (the
// program's HttpClient, the engine's ranged downloader):
//   - proxies: the ones the desktop's proxy configuration names for the URL, as the program's web
//     views use them (GIO's default proxy resolver: the desktop settings, else the standard
//     proxy variables); a direct connection when it names none;
//   - TLS: always verified end to end (peer and host name) against the system's public roots,
//     TLS 1.2 or later; only test code can add a CA, and nothing in the environment can;
//   - only http and https, also across redirects.
// libcurl itself is prepared once per process here too.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::net {

// curl_global_init, once per process, before the first handle is made. Thread-safe.
void curl_init_once();

// The proxy for a transfer to `url` as libcurl spells it, or "" for a direct connection.
// Failure (the desktop's configuration could not be read for this URL):
// "could not find the proxy for the request: " and the resolver's text (code unavailable).
[[nodiscard]] Result<std::string> proxy_for(std::string_view url);

// Sets the policy above on a handle that will fetch `url`: the proxy (looked up by `proxy_for`),
// the trust and the protocols. `ca_bundle` replaces the system roots when not empty: test code
// passes the system roots followed by its test CA (see ca_bundle_with); it must outlive the
// transfers of the handle. Everything else about the transfer (method, headers, time limits,
// redirects) stays the caller's.
[[nodiscard]] Result<void> apply_http_policy(CURL* handle, std::string_view url,
                                             const std::string& ca_bundle = {});

}  // namespace bv::net
