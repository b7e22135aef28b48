#pragma once
// OpenID discovery: the identity server's endpoints, fetched once per issuer and run, and checked
// to lie in the issuer's own URL space before anything is sent to them.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "net/http.h"
#include "net/url.h"

namespace bv::account {

struct Endpoints {
  std::string issuer;  // exactly as the server sent it (and as asked for)
  net::Url authorization_endpoint;
  net::Url token_endpoint;
  std::optional<net::Url> revocation_endpoint;
};

// Issuer text -> accepted endpoints. Entries are never removed or replaced during a run; failures
// are never stored. The mutex is held across the discovery request, so that concurrent first
// uses make one request per issuer.
struct DiscoveryCache {
  bv::Mutex mutex;
  std::map<std::string, Endpoints, std::less<>> entries GUARDED_BY(mutex);
};

inline constexpr std::string_view kSignInUnavailableText =
    "The sign-in server is unavailable. Try again later.";
inline constexpr std::string_view kUnexpectedEndpointsText =
    "The sign-in server returned unexpected endpoints.";

// A discovery document is small; a larger answer is not one.
inline constexpr std::size_t kMaxDiscoveryBytes = 256 * 1024;

// A discovery document's endpoints, checked against the issuer that was asked for: the failures
// of discover_endpoints below that come from the document (kSignInUnavailableText for one that
// cannot be read, kUnexpectedEndpointsText).
[[nodiscard]] Result<Endpoints> read_discovery_document(std::string_view body,
                                                        std::string_view issuer);

// GET {issuer}/.well-known/openid-configuration (no redirects followed, the account's time
// limit), unless the cache has the issuer. Failures: kSignInUnavailableText (no answer, 4xx/5xx,
// an unreadable document; code unavailable) or kUnexpectedEndpointsText (an issuer other than
// the one asked for, byte for byte, or an endpoint outside "{issuer}/"; code refused).
[[nodiscard]] Result<Endpoints> discover_endpoints(const net::HttpClient& http,
                                                   DiscoveryCache& cache, std::string_view issuer)
    EXCLUDES(cache.mutex);

}  // namespace bv::account
