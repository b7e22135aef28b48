#pragma once
// Access tokens for the mod API: the cached token while it has more than 30 s to live, otherwise
// a new one from the identity server with the refresh grant, saving a rotated refresh token. A
// refresh whose grant the server refuses (invalid_grant) ends the sign-in; any other failure
// leaves it for the next use to try again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/environment.h"
#include "account/updater_error.h"
#include "runtime/clock.h"

namespace bv::account {

class Account;

// A cached token is handed out only while its expiry lies strictly later than now plus this.
inline constexpr std::chrono::seconds kTokenExpiryMargin{30};
// The lifetime of a token whose answer named none.
inline constexpr std::chrono::seconds kDefaultTokenLifetime{60};

// `now` plus `expires_in` seconds (kDefaultTokenLifetime when absent), saturating at the latest
// representable instant: a server may name any 64-bit lifetime.
[[nodiscard]] runtime::TimePoint token_expiry(runtime::TimePoint now,
                                              std::optional<std::uint64_t> expires_in);

// A valid access token for `environment`'s sign-in, holding the session lock for the whole call
// (refresh and credential writes included), so at most one refresh runs at a time and a caller
// that waited finds the new token. `rejected`: the token the mod API just refused with 401; when
// it is still the cached one, a refresh is forced. Errors: SignInNeeded (no sign-in, or the
// server refused the refresh for anything but its proof: the session is cleared and the saved
// sign-in deleted), or the other failures of request_tokens, a refused proof among them, which
// leave everything as it was.
[[nodiscard]] UpdaterResult<std::string> access_token(
    Account& account, Environment environment,
    std::optional<std::string_view> rejected = std::nullopt);

}  // namespace bv::account
