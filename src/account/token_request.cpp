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
  auto invalid = [] {
    return fail(std::string(kInvalidTokenResponseText), ErrorCode::invalid_input);
  };
  // The record reader also takes a record's array form; a token answer is an object only.
  auto value = json::parse(body, json::ReadOptions{kMaxTokenResponseBytes});
  if (!value || !value->is_object()) return invalid();
  auto tokens = json::read<TokenResponse>(body, json::ReadOptions{kMaxTokenResponseBytes});
  if (!tokens) return invalid();
  if (tokens->access_token.empty() || (tokens->refresh_token && tokens->refresh_token->empty())) {
    return invalid();
  }
  return tokens;
}

namespace {

bool is_dpop(std::string_view type) { return ascii_equal_ignoring_case(type, "dpop"); }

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
    // A body over kMaxTokenResponseBytes, or one not in the encoding it names, cannot be read: its
    // text is empty, and the refusal is judged by its challenge header alone.
    diag("The sign-in server refused a token request: {}", utf8_replace_invalid(response->body));
    // A refused proof is the clock's or the server's passing state, and the next use tries
    // again; every other refusal, an answer without a readable error included, is one of the
    // grant (the refresh token or code is invalid, expired or revoked) and ends the sign-in.
    const std::optional<std::string> code = refusal_error(*response);
    if (is_proof_error(code)) return updater_fail(UpdaterError::proof_refused(*code));
    return updater_fail(UpdaterError::sign_in_needed());
  }
  if (status < 200 || status > 299) {
    return updater_fail(
        UpdaterError::other("The sign-in server returned HTTP " + std::to_string(status) + "."));
  }
  if (response->body_unreadable) {
    return updater_fail(UpdaterError::other(std::string(kInvalidTokenResponseText)));
  }
  auto tokens = parse_token_response(response->body);
  if (!tokens) return updater_fail(UpdaterError::other(tokens.error().text));
  if (!is_dpop(tokens->token_type)) {
    return updater_fail(UpdaterError::other(std::string(kTokenNotBoundText)));
  }
  return std::move(*tokens);
}

}  // namespace bv::account
