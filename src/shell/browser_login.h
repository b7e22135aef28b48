#pragma once
// The website's browser sign-in hand-off, its pure rules: recognising the website's request to
// open the identity server's authorization page, rewriting it so the answer comes back through
// the program's own scheme, and checking that answer before it is forwarded to the website.
// Also the two helpers that the account uses: `query_value` and `issuer_url`.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "net/form_urlencoded.h"
#include "net/url.h"
#include "runtime/clock.h"
#include "shell/environment.h"

namespace bv::shell {

inline constexpr std::string_view kDesktopReturnUri = "brivano-vesk://auth/callback";
inline constexpr std::string_view kWebsiteCallbackPath = "/api/auth/callback/keycloak";
inline constexpr std::chrono::seconds kBrowserLoginAgeLimit{900};
inline constexpr std::string_view kInvalidLoginRequestText =
    "The website supplied an invalid browser login request.";
inline constexpr std::string_view kInvalidLoginCallbackText =
    "Ignored an invalid or expired browser login callback.";

// The decoded value of `key` when exactly one pair of the URL's form-urlencoded query has that
// key and its value is not empty; none otherwise (an absent query counts as empty).
using net::query_value;

// The realm and issuer of an environment, as the account defines them.
using account::issuer_url;
using account::realm;

// Same scheme, host and port (a default port counts as that port); opaque origins never match.
[[nodiscard]] bool same_origin(const net::Url& a, const net::Url& b);

// https, exactly the sign-in host, no explicit port, and exactly the authorization path of the
// environment's realm. Query, fragment and credentials are not looked at.
[[nodiscard]] bool is_sign_in_authorize_url(const net::Url& url, Environment environment);

// Some pair of the query has the key "iss" (any value, also empty or repeated).
[[nodiscard]] bool has_issuer_param(const net::Url& url);

struct PendingBrowserLogin {
  net::Url site_redirect_uri;  // the website's callback URL, no query
  std::string state;
  std::string issuer;
  runtime::TimePoint created{};
};

struct RewrittenLogin {
  PendingBrowserLogin pending;
  net::Url request;  // what the default browser opens
};

// Checks the website's authorization request against the connection's site URL and rewrites its
// return address to the program's scheme. Fails with kInvalidLoginRequestText.
[[nodiscard]] Result<RewrittenLogin> rewrite_login_request(const net::Url& request,
                                                           const net::Url& site_url,
                                                           Environment environment,
                                                           runtime::TimePoint now);

// Checks a return link against the pending hand-off and gives the website callback URL to load
// (its query: desktop=1, then code, state, iss, session_state, error, error_description as
// present). Fails with kInvalidLoginCallbackText.
[[nodiscard]] Result<net::Url> check_login_callback(const PendingBrowserLogin& pending,
                                                    const net::Url& callback,
                                                    runtime::TimePoint now);

}  // namespace bv::shell
