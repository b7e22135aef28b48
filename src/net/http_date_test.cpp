/*
 * Checks parse_http_date on the three HTTP-date forms, which must all give the same second, and on
 * input it must refuse: a year beyond the clock's range, empty or non-date text, a NUL inside the
 * text, and text longer than the length limit.
 */
#include "net/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace bv::net {
namespace {

using namespace std::string_literals;

// Reduces the parsed time to whole seconds since the epoch, so it compares with the table's
// numbers; a refusal passes through as nullopt.
std::optional<long long> seconds_of(std::string_view text) {
  auto t = parse_http_date(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
  // Holding std::string rather than a pointer keeps the case built with the s suffix whole past
  // its NUL, so the parser really sees the trailing garbage.
  const struct {
    std::string text;
    std::optional<long long> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 31794 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"not a date", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\0garbage"s, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT" + std::string(100, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_of(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace bv::net
