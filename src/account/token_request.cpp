#include "account/token_request.h"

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

}  // namespace bv::account
