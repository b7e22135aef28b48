#include "account/token_request.h"

#include "account/account.h"
#include "account/discovery.h"
#include "account/dpop_request.h"
#include "base/ascii.h"
#include "base/diag.h"
#include "base/utf8.h"
#include "json/json.h"

template <>
struct bv::json::Record<bv::account::TokenResponse> {
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::tuple{
      bv::json::field("access_token", &bv::account::TokenResponse::access_token),
      bv::json::field("token_type", &bv::account::TokenResponse::token_type),
      bv::json::optional_field("expires_in", &bv::account::TokenResponse::expires_in),
      bv::json::optional_field("refresh_token", &bv::account::TokenResponse::refresh_token),
      bv::json::optional_field("id_token", &bv::account::TokenResponse::id_token)};
};

namespace bv::account {

Result<TokenResponse> parse_token_response(std::string_view body) {
  return json::read<TokenResponse>(body, json::ReadOptions{kMaxTokenResponseBytes});
}

namespace {

bool is_dpop(std::string_view type) { return ascii_equal_ignoring_case(type, "dpop"); }

// The body as one line of the diagnostic stream: invalid UTF-8 replaced, line breaks blanked,
// so that a server cannot write lines of its own into the log.
std::string one_line(std::string_view body) {
  std::string text = utf8_replace_invalid(body);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

UpdaterResult<TokenResponse> request_tokens(Account& account, Environment environment,
                                            const net::FormPairs& form) {
  auto endpoints =
      discover_endpoints(*account.http(), account.discovery, account.issuer(environment));
  if (!endpoints) return updater_fail(UpdaterError::other(endpoints.error().text));

  const net::Url& token_endpoint = endpoints->token_endpoint;
  net::HttpRequest request = Account::request("POST", token_endpoint.href());
  request.set_form(form);
  request.max_body_bytes = kMaxTokenResponseBytes;
  auto response = send_dpop(account, request, "POST", token_endpoint, std::nullopt);
  if (!response) return updater_fail(std::move(response.error()));

  const int status = response->status;
  if (status == 400 || status == 401) {
    bv::diag("The sign-in server refused a token request: {}", one_line(response->body));
    return updater_fail(UpdaterError::sign_in_needed());
  }
  if (status < 200 || status > 299) {
    return updater_fail(
        UpdaterError::other("The sign-in server returned HTTP " + std::to_string(status) + "."));
  }
  auto tokens = parse_token_response(response->body);
  if (!tokens) return updater_fail(UpdaterError::other(std::string(kInvalidTokenResponseText)));
  if (!is_dpop(tokens->token_type)) {
    return updater_fail(UpdaterError::other(std::string(kTokenNotBoundText)));
  }
  return std::move(*tokens);
}

}  // namespace bv::account
