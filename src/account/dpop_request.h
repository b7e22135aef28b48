#pragma once
// DPoP-signed requests: every request to the identity server's token and revocation endpoints and
// to the mod API carries a fresh proof made with the device key. The last nonce each origin sent
// is remembered, and a request that a server refuses for want of a newer nonce is sent once more.
#include <optional>
#include <string>
#include <string_view>

#include "account/updater_error.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url.h"

namespace bv::account {

class Account;

// A "DPoP-Nonce" value is usable when every byte is a tab or printable ASCII (0x20-0x7E); the
// empty text is a nonce too.
[[nodiscard]] bool valid_dpop_nonce(std::string_view value);

// Sends `request` (built with Account::request, body in memory or none) with a proof for
// `method` and `url` (those of the request) and, when given, the access token's `ath`. A 400 or
// 401 that brings a new valid nonce is sent a second time with it; there is never a third
// attempt. Any status is returned as the response. Failures are UpdaterError::Other: the device
// key's or the proof's text, or "Could not reach {origin}: {reason}" (never the path or query).
[[nodiscard]] UpdaterResult<net::HttpResponse> send_dpop(
    Account& account, const net::HttpRequest& request, std::string_view method,
    const net::Url& url, std::optional<std::string_view> access_token);

// A mod API request: "Authorization: DPoP {token}", the proofs bound to the token, and the JSON
// document as the body when one is given.
[[nodiscard]] UpdaterResult<net::HttpResponse> send_authorized(
    Account& account, std::string_view method, const net::Url& url, std::string_view access_token,
    const std::optional<json::Value>& body);

}  // namespace bv::account
