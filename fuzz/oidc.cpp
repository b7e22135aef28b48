// The identity server's answers on any bytes (the first byte picks which): the discovery
// document, the token answer, a JWT's claims segment and the ID token's check. Accepted
// endpoints lie below the issuer asked for; a token answer that reads is written as JSON and
// reads back the same; claims that decode are written, encoded and decoded back the same; an
// accepted ID token names its user.
#include "account/discovery.h"
#include "account/dpop.h"
#include "account/sign_in.h"
#include "account/token_request.h"
#include "base/codec.h"
#include "fuzz_check.h"
#include "json/value.h"

using bv::fuzz::check;

namespace {

constexpr std::string_view kIssuer = "https://id.example/realms/brivano";

void discovery(std::string_view body) {
  auto endpoints = bv::account::read_discovery_document(body, kIssuer);
  if (!endpoints) return;
  check(endpoints->issuer == kIssuer, "another issuer accepted", endpoints->issuer);
  const std::string below = std::string(kIssuer) + "/";
  check(endpoints->authorization_endpoint.href().starts_with(below) &&
            endpoints->token_endpoint.href().starts_with(below) &&
            (!endpoints->revocation_endpoint ||
             endpoints->revocation_endpoint->href().starts_with(below)),
        "an endpoint outside the issuer accepted", body);
}

void token_answer(std::string_view body) {
  auto answer = bv::account::parse_token_response(body);
  if (!answer) return;
  std::string written = "{\"access_token\":";
  bv::json::write_string(written, answer->access_token);
  written += ",\"token_type\":";
  bv::json::write_string(written, answer->token_type);
  if (answer->expires_in) written += ",\"expires_in\":" + std::to_string(*answer->expires_in);
  if (answer->refresh_token) {
    written += ",\"refresh_token\":";
    bv::json::write_string(written, *answer->refresh_token);
  }
  if (answer->id_token) {
    written += ",\"id_token\":";
    bv::json::write_string(written, *answer->id_token);
  }
  written += "}";
  auto again = bv::account::parse_token_response(written);
  check(again && again->access_token == answer->access_token &&
            again->token_type == answer->token_type && again->expires_in == answer->expires_in &&
            again->refresh_token == answer->refresh_token && again->id_token == answer->id_token,
        "token answer does not read back the same", written);
}

void claims(std::string_view jwt) {
  auto value = bv::account::decode_jwt_claims(jwt);
  if (!value) return;
  const std::string written = bv::json::write(*value);
  auto again = bv::account::decode_jwt_claims("e30." + bv::base64url_encode(written) + ".sig");
  check(again && bv::json::write(*again) == written, "claims do not decode back the same", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = bv::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      discovery(input);
      break;
    case 1:
      token_answer(input);
      break;
    case 2:
      claims(input);
      break;
    default: {
      auto user = bv::account::check_id_token(input, kIssuer, "nonce-1", 1765800000);
      if (user) check(!user->sub.empty() && !user->name.empty(), "a user without sub or name");
    }
  }
  return 0;
}
