// HTTP dates on any bytes: input longer than a date or holding a NUL gives none, and any date read
// reads back as the same time from its IMF-fixdate form.
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "net/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bv::fuzz::as_text(data, size);
  const auto got = bv::net::parse_http_date(text);
  if (!got) return 0;
  bv::fuzz::check(size <= 64 && text.find('\0') == std::string_view::npos,
                  "a date read from too long or NUL-holding input", text);
  const std::time_t t = std::chrono::system_clock::to_time_t(*got);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return 0;
  char fixdate[64];
  const std::size_t n = std::strftime(fixdate, sizeof fixdate, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const auto again = bv::net::parse_http_date(std::string_view(fixdate, n));
  bv::fuzz::check(again == got, "a date read otherwise from its IMF-fixdate form",
                  std::string(text) + " -> " + std::string(fixdate, n));
  return 0;
}
