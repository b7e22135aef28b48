#pragma once
// DPoP-signed requests: every request to the identity server's token and revocation endpoints and
// to the mod API carries a fresh proof made with the device key. The last nonce each origin sent
// is remembered, and a request that a server refuses for want of a newer nonce is sent once more;
// one refused for the time of its proof is sent once more dated by the server's clock.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/updater_error.h"
#include "json/value.h"
#include "net/http.h"
#include "net/url.h"

namespace bv::account {

class Account;

// A "DPoP-Nonce" value is usable when every byte is a tab or printable ASCII (0x20-0x7E); the
// empty text is a nonce too.
[[nodiscard]] bool valid_dpop_nonce(std::string_view value);

// Nonces are short server tokens. A longer one is never kept: it would go out with every later
// request to its origin, and the answer that carries it is a failure.
inline constexpr std::size_t kMaxDpopNonceBytes = 1024;

// A refused proof is sent again with the server's clock only when that clock is at least this far
// from the one the proof was dated by: a smaller difference is the Date header's own rounding.
inline constexpr std::chrono::seconds kClockOffsetStep{2};

// The `error` parameter of the first challenge of `scheme` (compared without regard to case) in
// WWW-Authenticate values: `DPoP error="invalid_token", algs="ES256"`. None when no such
// challenge has one, or when the value does not read as a list of challenges.
[[nodiscard]] std::optional<std::string> challenge_error(std::string_view header,
                                                         std::string_view scheme);

// The `error` of the DPoP challenge in the answer's WWW-Authenticate headers (a resource server's
// refusal, RFC 9449).
[[nodiscard]] std::optional<std::string> dpop_challenge_error(const net::HttpResponse& response);

// The OAuth error code of a refusal: the string `error` of a JSON object body (the token
// endpoint's form), else dpop_challenge_error.
[[nodiscard]] std::optional<std::string> refusal_error(const net::HttpResponse& response);

// How far the clock of the answer's Date header is ahead of `now` (negative: behind), to the
// second; none without a readable Date.
[[nodiscard]] std::optional<std::chrono::seconds> server_clock_offset(
    const net::HttpResponse& response, std::chrono::system_clock::time_point now);

// Sends `request` (built with Account::request, body in memory or none) with a proof for
// `method` and `url` (those of the request) and, when given, the access token's `ath`; the proof
// is dated by the origin's learnt clock offset. A 400 or 401 that brings a new valid nonce is sent
// once more with it; a 400 or 401 that refuses the proof (`invalid_dpop_proof`) from a server
// whose Date is kClockOffsetStep or more away from the proof's time is sent once more dated by
// that server's clock, which the account then keeps for the origin. Each resend happens at most
// once per call (three attempts at most). Any status is returned as the response. Failures are
// UpdaterError::Other: the device key's or the proof's text, "Could not reach {origin}: {reason}"
// (never the path or query), or "The server at {origin} sent an oversized DPoP nonce.".
[[nodiscard]] UpdaterResult<net::HttpResponse> send_dpop(
    Account& account, const net::HttpRequest& request, std::string_view method, const net::Url& url,
    std::optional<std::string_view> access_token);

// A mod API request: "Authorization: DPoP {token}", the proofs bound to the token, and the JSON
// document as the body when one is given.
[[nodiscard]] UpdaterResult<net::HttpResponse> send_authorized(
    Account& account, std::string_view method, const net::Url& url, std::string_view access_token,
    const std::optional<json::Value>& body);

}  // namespace bv::account
