// A resource server's WWW-Authenticate challenges and a refusal's error code on any bytes: the
// challenge reader never reads past its input and never gives more text than it was given, and a
// refusal's code is the body's or the challenge's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/dpop_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto found = bv::account::challenge_error(text, "DPoP");
  if (found && found->size() > text.size()) __builtin_trap();

  bv::net::HttpResponse response;
  response.status = 401;
  response.headers.add("WWW-Authenticate", std::string(text));
  response.body = std::string(text);
  const auto code = bv::account::refusal_error(response);
  if (code && code->size() > text.size()) __builtin_trap();
  return 0;
}
