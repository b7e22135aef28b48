#include "account/token_request.h"

#include <gtest/gtest.h>

namespace bv::account {
namespace {

TEST(TokenResponse, StrictReading) {
  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"DPoP"})", true},
      {R"({"access_token":"a","token_type":"dpop","expires_in":null,"refresh_token":null,"id_token":null})", true},
      {R"({"access_token":"a","token_type":"dpop","expires_in":18446744073709551615,"scope":"x y","extra":[1]})", true},
      {R"({"token_type":"dpop"})", false},
      {R"({"access_token":"a"})", false},
      {R"({"access_token":"a","access_token":"b","token_type":"dpop"})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":-1})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":1.5})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":1e3})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":"60"})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":18446744073709551616})", false},
      {R"({"access_token":7,"token_type":"dpop"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_token_response(c.body).has_value(), c.valid) << c.body;
  }
  auto full = parse_token_response(
      R"({"id_token":"i","refresh_token":"r","expires_in":300,"token_type":"DPoP","access_token":"a"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->token_type, "DPoP");
  EXPECT_EQ(full->expires_in, 300u);
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->id_token, "i");
}

}  // namespace
}  // namespace bv::account
