#include "net/http_date.h"

#include <curl/curl.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace bv::net {

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  if (text.size() > kMaxHttpDateBytes) return std::nullopt;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  const std::string copy(text);  // the parser reads up to a NUL
  // -1 is the parser's failure; the second before 1970 comes back as 0, never as -1.
  const std::time_t parsed = curl_getdate(copy.c_str(), nullptr);
  if (parsed == -1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(parsed)));
}

}  // namespace bv::net
