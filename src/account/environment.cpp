#include "account/environment.h"

#include "config/build_config.h"

namespace bv::account {

std::string_view realm(Environment environment) {
  return environment == Environment::production ? "brivano-vesk" : "brivano-vesk-staging";
}

std::string issuer_url(Environment environment) {
  return "https://" + std::string(build::kSignInHost) + "/realms/" +
         std::string(realm(environment));
}

std::optional<net::Url> api_base_url(Environment environment) {
  const char* origin = nullptr;
  switch (environment) {
    case Environment::production:
      origin = build::kProductionApiOrigin;
      break;
    case Environment::staging:
      origin = build::kStagingApiOrigin;
      break;
    case Environment::local:
      return std::nullopt;
  }
  // The origins are build settings that CMake checks; a build with one that does not parse has
  // no API for that environment rather than a crash.
  auto url = net::Url::parse(origin);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace bv::account
