#include "net/http_date.h"

#include <curl/curl.h>

#include <ctime>
#include <string>

namespace bv::net {

namespace {
// Every form of an HTTP-date fits with room to spare; anything longer is no date.
constexpr std::size_t kMaxDateLength = 64;
}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  if (text.empty() || text.size() > kMaxDateLength) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  const std::time_t t = curl_getdate(copy.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  // A far year reads as a time the clock cannot hold (it counts finely from 1970): no date.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  constexpr auto latest =
      std::chrono::duration_cast<seconds>(system_clock::time_point::max().time_since_epoch());
  constexpr auto earliest =
      std::chrono::duration_cast<seconds>(system_clock::time_point::min().time_since_epoch());
  if (t > latest.count() || t < earliest.count()) return std::nullopt;
  return system_clock::time_point(seconds(t));
}

}  // namespace bv::net
