#pragma once
// DPoP-signed requests: every request to the identity server's token and revocation endpoints and
// to the mod API carries a fresh proof made with the device key. The last nonce each origin sent
// is remembered, and a request that a server refuses for want of a newer nonce, or for the time
// of its proof, is sent once more, with the new nonce and dated by the server's clock.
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

// Nonces are short server tokens. A longer one is never kept (it would go out with every later
// request to its origin): it is written as one diagnostic line and counts as absent.
inline constexpr std::size_t kMaxDpopNonceBytes = 1024;

// A server's clock is followed only this far. Beyond it this computer's clock is wrong (or the
// server's Date is), and no proof dated by the server's clock is made.
inline constexpr std::chrono::seconds kMaxClockOffset = std::chrono::hours(24);

// How far a Date reading may stray and still agree with the offset in use: the header's
// whole seconds and then some, before half the exchange's own length is added.
inline constexpr std::chrono::milliseconds kClockTolerance{2000};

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

// Whether a refusal's OAuth error blames the DPoP proof (`invalid_dpop_proof`,
// `use_dpop_nonce`) rather than the credential it carried.
[[nodiscard]] bool is_proof_error(const std::optional<std::string>& code);

// What an answer's Date tells of its server's clock.
struct ServerClock {
  // How far the server's clock runs ahead of this computer's (negative: behind), to the second.
  std::chrono::seconds offset{0};
  // Whether that is, within the reading's uncertainty, the offset the request was dated by.
  bool agrees = true;
};

// Reads the answer's Date against the exchange that fetched it, sent at `sent_at` and answered
// by `received_at` on this computer's clock. The server stamped the Date somewhere in that span,
// so the offset is taken from its midpoint, and it agrees with `assumed` when it is within
// kClockTolerance plus half the span of it: a slow exchange never reads as a clock apart. None
// without a readable Date. Any Date is read without overflow (offsets saturate).
[[nodiscard]] std::optional<ServerClock> read_server_clock(
    const net::HttpResponse& response, std::chrono::system_clock::time_point sent_at,
    std::chrono::system_clock::time_point received_at, std::chrono::seconds assumed);

// Sends `request` (built with Account::request, body in memory or none) with a proof for
// `method` and `url` (those of the request) and, when given, the access token's `ath`; the proof
// is dated by the origin's learnt clock offset. A first answer of 400 or 401 is sent once more
// when it brings a new valid nonce, or when it refuses the proof (`invalid_dpop_proof`,
// `use_dpop_nonce`) from a server whose Date does not agree with the proof's time and lies within
// kMaxClockOffset of this computer's clock; that one resend carries both the nonce now remembered
// and a proof dated by the server's clock, which the account then keeps for the origin. There is
// never a third attempt. Any status is returned as the response, also when its body is over the
// request's cap or cannot be decoded (then HttpResponse::body_unreadable). Failures are
// UpdaterError::Other: the device key's or the proof's text, "Could not reach {origin}: {reason}"
// (never the path or query), or, for an answer that refuses the proof as `invalid_dpop_proof`
// from a server more than kMaxClockOffset away, "This computer's clock is more than a day off
// from the clock of the server at {origin}. Correct the date and time, then try again.".
[[nodiscard]] UpdaterResult<net::HttpResponse> send_dpop(
    Account& account, const net::HttpRequest& request, std::string_view method, const net::Url& url,
    std::optional<std::string_view> access_token);

// A mod API request: "Authorization: DPoP {token}", the proofs bound to the token, and the JSON
// document as the body when one is given.
[[nodiscard]] UpdaterResult<net::HttpResponse> send_authorized(
    Account& account, std::string_view method, const net::Url& url, std::string_view access_token,
    const std::optional<json::Value>& body);

}  // namespace bv::account
