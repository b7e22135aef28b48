#pragma once
// The website's environments, as the shell chooses them and the account maps them: each
// environment's identity-server realm also names its saved sign-in.
#include <string_view>

namespace bv::account {

enum class Environment { production, staging, local };

// "brivano-vesk" for production, "brivano-vesk-staging" for staging and for local (which never
// signs in).
[[nodiscard]] constexpr std::string_view realm(Environment environment) {
  return environment == Environment::production ? "brivano-vesk" : "brivano-vesk-staging";
}

}  // namespace bv::account
