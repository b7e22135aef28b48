// A server's Date on any bytes, read against exchanges at the ends of the clock's range: the date
// reader takes only short printable text, and no reading overflows (UBSan stops on one) or gives
// an offset that agrees with the one assumed while lying outside the tolerance.
#include <chrono>

#include "account/dpop_request.h"
#include "fuzz_check.h"
#include "net/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bv::fuzz::as_text(data, size);
  const auto date = bv::net::parse_http_date(text);
  bv::fuzz::check(!date || text.size() <= bv::net::kMaxHttpDateBytes, "date from long text", text);

  bv::net::HttpResponse response;
  response.status = 400;
  response.headers.add("Date", std::string(text));
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const system_clock::time_point now{seconds(1'800'000'000)};
  const std::pair<system_clock::time_point, system_clock::time_point> spans[] = {
      {now, now + seconds(1)},
      {now, now - seconds(5)},
      {system_clock::time_point::min(), system_clock::time_point::max()},
      {system_clock::time_point::max(), system_clock::time_point::min()},
  };
  for (const auto& [sent, received] : spans) {
    for (seconds assumed :
         {seconds(0), bv::account::kMaxClockOffset, -bv::account::kMaxClockOffset}) {
      const auto clock = bv::account::read_server_clock(response, sent, received, assumed);
      bv::fuzz::check(clock.has_value() == date.has_value(), "a reading without a date", text);
      if (clock && clock->agrees && sent == now && received == now + seconds(1)) {
        const auto apart = clock->offset - assumed;
        bv::fuzz::check(apart <= seconds(4) && apart >= -seconds(4), "agrees from afar", text);
      }
    }
  }
  return 0;
}
