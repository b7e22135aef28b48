/*
 * Reads an OpenID discovery document into Endpoints, checks it against the issuer that was asked
 * for, and fetches it through a per-issuer cache. Document mirrors the JSON. The Record
 * specialisation maps its member names for json::read. read_endpoints parses the URL members,
 * read_discovery_document applies the issuer checks, and discover_endpoints holds the cache mutex
 * across the request and stores only accepted results.
 */
#include "account/discovery.h"

#include "account/account.h"
#include "json/json.h"

namespace bv::account {

namespace {

// The members as they travel; URL members are parsed after reading.
struct Document {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
};

}  // namespace

}  // namespace bv::account

// revocation_endpoint is the only member declared with optional_field.
template <>
struct bv::json::Record<bv::account::Document> {
  static constexpr std::string_view name = "Endpoints";
  static constexpr auto fields = std::tuple{
      bv::json::field("issuer", &bv::account::Document::issuer),
      bv::json::field("authorization_endpoint", &bv::account::Document::authorization_endpoint),
      bv::json::field("token_endpoint", &bv::account::Document::token_endpoint),
      bv::json::optional_field("revocation_endpoint", &bv::account::Document::revocation_endpoint)};
};

namespace bv::account {

namespace {

// An absolute URL: the parser refuses relative input without a base.
std::optional<net::Url> absolute_url(const std::string& text) {
  auto url = net::Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Any failure, whether reading, a size over kMaxDiscoveryBytes or an unparsable URL, gives
// nullopt. A revocation endpoint that is present but unparsable fails the whole document rather
// than being dropped.
std::optional<Endpoints> read_endpoints(std::string_view body) {
  auto doc = json::read<Document>(body, json::ReadOptions{kMaxDiscoveryBytes});
  if (!doc) return std::nullopt;
  auto authorization = absolute_url(doc->authorization_endpoint);
  auto token = absolute_url(doc->token_endpoint);
  if (!authorization || !token) return std::nullopt;
  std::optional<net::Url> revocation;
  if (doc->revocation_endpoint) {
    revocation = absolute_url(*doc->revocation_endpoint);
    if (!revocation) return std::nullopt;
  }
  return Endpoints{std::move(doc->issuer), std::move(*authorization), std::move(*token),
                   std::move(revocation)};
}

// The href must start with the issuer text and continue with '/'. For issuer "I", "I/token"
// passes, "Ix/token" fails on the character check, and a bare "I" fails the size check.
bool below_issuer(const net::Url& url, std::string_view issuer) {
  const std::string text = url.href();
  return text.size() > issuer.size() && text.starts_with(issuer) && text[issuer.size()] == '/';
}

}  // namespace

Result<Endpoints> read_discovery_document(std::string_view body, std::string_view issuer) {
  auto endpoints = read_endpoints(body);
  if (!endpoints) return fail(std::string(kSignInUnavailableText), ErrorCode::unavailable);
  // The issuer must match the asked-for text byte for byte, and each endpoint that is present must
  // lie below it.
  if (endpoints->issuer != issuer || !below_issuer(endpoints->authorization_endpoint, issuer) ||
      !below_issuer(endpoints->token_endpoint, issuer) ||
      (endpoints->revocation_endpoint && !below_issuer(*endpoints->revocation_endpoint, issuer))) {
    return fail(std::string(kUnexpectedEndpointsText), ErrorCode::refused);
  }
  return std::move(*endpoints);
}

Result<Endpoints> discover_endpoints(const net::HttpClient& http, DiscoveryCache& cache,
                                     std::string_view issuer) {
  bv::MutexLock lock(cache.mutex);
  // A hit returns a copy of the stored endpoints without any request.
  if (auto it = cache.entries.find(issuer); it != cache.entries.end()) return it->second;

  const auto unavailable = [] {
    return fail(std::string(kSignInUnavailableText), ErrorCode::unavailable);
  };
  auto request = Account::request("GET", std::string(issuer) + "/.well-known/openid-configuration");
  request.max_body_bytes = kMaxDiscoveryBytes;
  auto response = http.send(request);
  // Only 4xx and 5xx statuses count as unavailable; any other status has its body read as the
  // document.
  if (!response || (response->status >= 400 && response->status <= 599)) return unavailable();
  auto endpoints = read_discovery_document(response->body, issuer);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  // Reached only on success, so failures are never cached and a later call retries.
  cache.entries.emplace(std::string(issuer), *endpoints);
  return std::move(*endpoints);
}

}  // namespace bv::account
