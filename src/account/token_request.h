#pragma once
// The one way to the identity server's token endpoint: a DPoP-signed POST of a token request
// form, answered by a token bound to the device key or by an UpdaterError that tells the caller
// whether the user has to sign in again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/environment.h"
#include "account/updater_error.h"
#include "base/result.h"
#include "net/form_urlencoded.h"

namespace bv::account {

class Account;

struct TokenResponse {
  std::string access_token;
  std::string token_type;  // "dpop" in any mix of case, once checked
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

// A token answer is small; a larger body is not one.
inline constexpr std::size_t kMaxTokenResponseBytes = 256 * 1024;

// Strict reading of a JSON object: `access_token` (not empty) and `token_type` required; a member
// twice, or of another type (`expires_in` negative, with a fraction or an exponent, or as a
// string), an empty `refresh_token`, or the answer as an array makes it invalid; JSON null counts
// as absent for the optional members; other members are ignored. Failure:
// kInvalidTokenResponseText.
[[nodiscard]] Result<TokenResponse> parse_token_response(std::string_view body);

// POSTs `form` (in its order, form-urlencoded, no Authorization header) to the token endpoint of
// the environment's identity server with a DPoP proof. A 400 or 401 (after send_dpop's resends)
// has its body written as one diagnostic line; it is UpdaterError::proof_refused when its OAuth
// `error` is `invalid_dpop_proof` or `use_dpop_nonce`, and SignInNeeded otherwise (an empty or
// unreadable body too: one over kMaxTokenResponseBytes, or not in the encoding it names).
// Everything else that fails is Other: discovery's text, send_dpop's, "The sign-in server returned
// HTTP {}.", kInvalidTokenResponseText (an unreadable 2xx body too) or kTokenNotBoundText. Holds no
// lock of its own.
[[nodiscard]] UpdaterResult<TokenResponse> request_tokens(Account& account, Environment environment,
                                                          const net::FormPairs& form);

inline constexpr std::string_view kInvalidTokenResponseText =
    "The sign-in server returned an invalid response.";
inline constexpr std::string_view kTokenNotBoundText =
    "The sign-in server did not bind the token to this device.";

}  // namespace bv::account
