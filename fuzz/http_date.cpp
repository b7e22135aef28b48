// HTTP dates on any bytes: input longer than a date or holding a control byte gives none, and any
// date read reads back as the same time from its IMF-fixdate form.
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "net/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bv::fuzz::as_text(data, size);
  const auto got = bv::net::parse_http_date(text);
  if (!got) return 0;
  bool printable = true;
  for (const char c : text) printable = printable && (c == '\t' || (c >= 0x20 && c < 0x7f));
  bv::fuzz::check(size <= bv::net::kMaxHttpDateBytes && printable,
                  "a date read from too long or control-holding input", text);
  const auto t = static_cast<std::time_t>(got->time_since_epoch().count());
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return 0;
  char fixdate[64];
  const std::size_t n = std::strftime(fixdate, sizeof fixdate, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const auto again = bv::net::parse_http_date(std::string_view(fixdate, n));
  bv::fuzz::check(again == got, "a date read otherwise from its IMF-fixdate form",
                  std::string(text) + " -> " + std::string(fixdate, n));
  return 0;
}
