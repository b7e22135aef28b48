// The connection's site check on any bytes: the first byte picks the environment, the rest is
// the calling frame's origin. A frame passes only for production and staging, and only when its
// origin (scheme, host and port) is that environment's site, with no credentials; the site's own
// origin, and any page below it, must pass.
#include "config/build_config.h"
#include "fuzz_check.h"
#include "net/url.h"
#include "shell/permissions.h"

using bv::fuzz::check;
using bv::shell::Environment;

namespace {

const char* site_of(Environment environment) {
  return environment == Environment::production ? bv::build::kProductionOrigin
         : environment == Environment::staging  ? bv::build::kStagingOrigin
                                                : nullptr;
}

// The site's serialised origin, checked once: it and a page below it pass.
std::string site_origin(Environment environment) {
  auto site = bv::net::Url::parse(site_of(environment));
  check(site.has_value(), "the built-in site does not parse");
  const std::string origin = site->origin().serialize();
  check(bv::shell::check_connection_site("c", origin, environment).has_value(),
        "the site's own origin is refused", origin);
  check(bv::shell::check_connection_site("c", origin + "/a/page?q#f", environment).has_value(),
        "a page of the site is refused", origin);
  return origin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string production = site_origin(Environment::production);
  static const std::string staging = site_origin(Environment::staging);
  const Environment environment = static_cast<Environment>(data[0] % 3);
  const std::string_view origin = bv::fuzz::as_text(data + 1, size - 1);
  if (!bv::shell::check_connection_site("command", origin, environment)) return 0;
  check(environment != Environment::local, "a frame passes for the local environment", origin);
  auto url = bv::net::Url::parse(origin);
  check(url && !url->has_credentials() &&
            url->origin().serialize() ==
                (environment == Environment::production ? production : staging),
        "a frame of another origin passes", origin);
  return 0;
}
