/*
 * Checks and rewrites the website's browser sign-in hand-off in both directions.
 * rewrite_login_request accepts an authorization request only when it is the environment's sign-in
 * URL with an S256 code challenge, a client id, a state and a redirect to the site's callback path
 * on the connection's own origin. It then replaces the return address with the desktop URI, sets
 * query response mode, and records in a PendingBrowserLogin what the return must match.
 * check_login_callback later takes that record and the returned link, refuses stale or mismatched
 * links, and builds the website callback URL from a fixed list of forwarded keys.
 */
#include "shell/browser_login.h"

#include <array>

#include "config/build_config.h"
#include "net/form_urlencoded.h"

namespace bv::shell {
namespace {

// An absent query is parsed as the empty string, so it yields no pairs instead of failing.
net::FormPairs query_pairs(const net::Url& url) {
  return net::form_urlencoded_parse(url.query().value_or(""));
}

// For a realm of "brivano-vesk" this gives "/realms/brivano-vesk/protocol/openid-connect/auth",
// which is compared exactly.
std::string authorization_path(Environment environment) {
  return "/realms/" + std::string(realm(environment)) + "/protocol/openid-connect/auth";
}

// Every refusal carries the same text and code, so the error gives no hint which check failed.
Result<RewrittenLogin> invalid_request() {
  return fail(std::string(kInvalidLoginRequestText), ErrorCode::invalid_input);
}
Result<net::Url> invalid_callback() {
  return fail(std::string(kInvalidLoginCallbackText), ErrorCode::invalid_input);
}

}  // namespace

bool same_origin(const net::Url& a, const net::Url& b) {
  return net::same_origin(a.origin(), b.origin());
}

// The tests accept an explicit ":443" but refuse ":8443", so port() is empty for the scheme's
// default port. Because the path must match exactly, a trailing slash fails.
bool is_sign_in_authorize_url(const net::Url& url, Environment environment) {
  return url.scheme() == "https" && url.host_kind() == net::HostKind::domain &&
         url.hostname() == build::kSignInHost && !url.port() && !url.has_opaque_path() &&
         url.path() == authorization_path(environment);
}

// Only the key's presence counts, unlike query_value, so an empty or repeated "iss" still counts
// here and then fails the comparison in check_login_callback.
bool has_issuer_param(const net::Url& url) {
  for (const auto& pair : query_pairs(url)) {
    if (pair.first == "iss") return true;
  }
  return false;
}

Result<RewrittenLogin> rewrite_login_request(const net::Url& request, const net::Url& site_url,
                                             Environment environment, runtime::TimePoint now) {
  if (!is_sign_in_authorize_url(request, environment)) return invalid_request();
  if (request.has_credentials() || request.fragment()) return invalid_request();
  // query_value gives none for a missing, empty or repeated key, so "response_type=code" given
  // twice is refused as well as a wrong value.
  if (query_value(request, "response_type") != "code" ||
      query_value(request, "code_challenge_method") != "S256" ||
      !query_value(request, "code_challenge") || !query_value(request, "client_id")) {
    return invalid_request();
  }
  auto state = query_value(request, "state");
  auto redirect = query_value(request, "redirect_uri");
  if (!state || !redirect) return invalid_request();
  // The redirect must parse, share the site's origin, have exactly the callback path and carry no
  // credentials, query or fragment. Because of this the stored site_redirect_uri has no query,
  // which check_login_callback depends on when it sets its own.
  auto site_redirect = net::Url::parse(*redirect);
  if (!site_redirect || !same_origin(*site_redirect, site_url) ||
      site_redirect->has_opaque_path() || site_redirect->path() != kWebsiteCallbackPath ||
      site_redirect->has_credentials() || site_redirect->query() || site_redirect->fragment()) {
    return invalid_request();
  }

  net::FormPairs pairs;
  // Keeps every other pair in its original order and drops every redirect_uri and response_mode,
  // then appends the fixed ones last. For example,
  // "response_mode=fragment&client_id=web…&extra=a%20b" becomes
  // "client_id=web…&extra=a+b&redirect_uri=…&response_mode=query".
  for (auto& pair : query_pairs(request)) {
    if (pair.first == "redirect_uri" || pair.first == "response_mode") continue;
    pairs.push_back(std::move(pair));
  }
  pairs.emplace_back("redirect_uri", std::string(kDesktopReturnUri));
  pairs.emplace_back("response_mode", "query");
  // Copying the request keeps its scheme, host and path, so only the query changes.
  net::Url rewritten = request;
  rewritten.set_query(net::form_urlencoded_serialize(pairs));

  return RewrittenLogin{PendingBrowserLogin{std::move(*site_redirect), std::move(*state),
                                            issuer_url(environment), now},
                        std::move(rewritten)};
}

Result<net::Url> check_login_callback(const PendingBrowserLogin& pending, const net::Url& callback,
                                      runtime::TimePoint now) {
  // A clock that has gone back counts as zero age. Truncation to whole seconds means 899.9 s
  // counts as 899 and passes, while 900 s reaches the limit and fails.
  const auto elapsed = now > pending.created
                           ? std::chrono::duration_cast<std::chrono::seconds>(now - pending.created)
                           : std::chrono::seconds(0);
  if (elapsed >= kBrowserLoginAgeLimit) return invalid_callback();
  // The hostname comparison is exact, so "AUTH" is refused.
  if (callback.scheme() != "brivano-vesk" || !callback.has_host() ||
      callback.hostname() != "auth" || callback.has_opaque_path() ||
      callback.path() != "/callback" || callback.port() || callback.has_credentials() ||
      callback.fragment()) {
    return invalid_callback();
  }
  // The stored state was non-empty when recorded, so a missing, empty or repeated state in the
  // callback gives none and never matches.
  if (query_value(callback, "state") != pending.state) return invalid_callback();
  // Exactly one of "code" or "error" must be present. Both present or neither present is refused.
  if (query_value(callback, "code").has_value() == query_value(callback, "error").has_value()) {
    return invalid_callback();
  }
  // "iss" is optional, but any "iss" pair at all requires exactly one non-empty value equal to the
  // recorded issuer.
  if (has_issuer_param(callback) && query_value(callback, "iss") != pending.issuer) {
    return invalid_callback();
  }

  // "desktop=1" comes first, then the keys follow the order of kForwarded whatever their order in
  // the callback. Keys not in the list, such as "x=y", are dropped.
  net::FormPairs pairs{{"desktop", "1"}};
  static constexpr std::array<std::string_view, 6> kForwarded = {
      "code", "state", "iss", "session_state", "error", "error_description"};
  for (auto key : kForwarded) {
    if (auto value = query_value(callback, key)) pairs.emplace_back(std::string(key), *value);
  }
  net::Url target = pending.site_redirect_uri;
  target.set_query(net::form_urlencoded_serialize(pairs));
  return target;
}

}  // namespace bv::shell
