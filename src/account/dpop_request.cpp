#include "account/dpop_request.h"

#include "account/account.h"
#include "account/device_key.h"
#include "account/dpop.h"

namespace bv::account {

namespace {

// The client's own description of a failure, with the URL taken out wherever it appears, so
// that a path or query (which may carry identifiers) never reaches a message.
std::string without_url(std::string text, std::string_view url) {
  if (url.empty()) return text;
  for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.erase(at, url.size());
  return text;
}

}  // namespace

bool valid_dpop_nonce(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

UpdaterResult<net::HttpResponse> send_dpop(Account& account, const net::HttpRequest& request,
                                           std::string_view method, const net::Url& url,
                                           std::optional<std::string_view> access_token) {
  auto key = account.device_key();
  if (!key) return updater_fail(UpdaterError::other(key.error().text));
  const std::string origin = url.origin().serialize();

  // Every request of the program holds its body in memory, so each attempt sends a copy.
  for (int attempt = 1;; ++attempt) {
    const std::optional<std::string> sent_nonce = account.dpop_nonce(origin);
    auto proof = dpop_proof(**key, method, url, access_token,
                            sent_nonce ? std::optional<std::string_view>(*sent_nonce)
                                       : std::nullopt);
    if (!proof) return updater_fail(UpdaterError::other(proof.error().text));
    net::HttpRequest signed_request = request;
    signed_request.headers.add("DPoP", std::move(*proof));
    auto response = account.http()->send(signed_request);
    if (!response) {
      return updater_fail(UpdaterError::other("Could not reach " + origin + ": " +
                                              without_url(response.error().text, request.url)));
    }

    std::optional<std::string> fresh;
    if (auto value = response->headers.get("DPoP-Nonce"); value && valid_dpop_nonce(*value)) {
      fresh = std::string(*value);
      account.store_dpop_nonce(origin, *fresh);
    }
    const bool refused = response->status == 400 || response->status == 401;
    if (attempt == 1 && refused && fresh && fresh != sent_nonce) continue;
    return std::move(*response);
  }
}

UpdaterResult<net::HttpResponse> send_authorized(Account& account, std::string_view method,
                                                 const net::Url& url,
                                                 std::string_view access_token,
                                                 const std::optional<json::Value>& body) {
  net::HttpRequest request = Account::request(std::string(method), url.href());
  request.headers.add("Authorization", "DPoP " + std::string(access_token));
  if (body) request.set_json(json::write(*body));
  return send_dpop(account, request, method, url, access_token);
}

}  // namespace bv::account
