#pragma once
// The website environments as the account sees them: the identity server's realm and issuer, and
// the origin of the mod API. Production and staging have a sign-in; `local` has none.
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace bv::account {

enum class Environment { production, staging, local };

// "brivano-vesk" for production, "brivano-vesk-staging" for staging and local. Also names the
// saved credential of the environment.
[[nodiscard]] std::string_view realm(Environment environment);
// "https://" + sign-in host + "/realms/" + realm. The sign-in host is compiled in.
[[nodiscard]] std::string issuer_url(Environment environment);
// The compiled-in API origin (path "/") of production and staging; none for `local`, which has
// no sign-in.
[[nodiscard]] std::optional<net::Url> api_base_url(Environment environment);

}  // namespace bv::account
