#include "net/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace bv::net {
namespace {

TEST(HttpDate, FormsAndLimits) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 01 Jan 1600 00:00:00 GMT", -11676096000},
      {"Mon, 01 Jan 2300 00:00:00 GMT", 10413792000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Fri, 31 Dec 99999 23:59:59 GMT", 3093527980799},
      {"Fri, 31 Dec 999999999999 23:59:59 GMT", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\n", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\xC2\xA0", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT" + std::string(kMaxHttpDateBytes, ' '), std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto parsed = parse_http_date(text);
    EXPECT_EQ(parsed.has_value(), seconds.has_value()) << text;
    if (parsed && seconds) {
      EXPECT_EQ(parsed->time_since_epoch().count(), *seconds) << text;
    }
  }
  // A NUL ends nothing early: the value is refused as a whole.
  EXPECT_EQ(parse_http_date(std::string("Sun, 06 Nov 1994 08:49:37 GMT\0x", 32)), std::nullopt);
}

}  // namespace
}  // namespace bv::net
