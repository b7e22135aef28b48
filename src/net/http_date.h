#pragma once
// HTTP dates ("Date", "Last-Modified", "Retry-After"), in the three forms servers send.
#include <chrono>
#include <optional>
#include <string_view>

namespace bv::net {

// The time an HTTP-date names ("Sun, 06 Nov 1994 08:49:37 GMT" and the older RFC 850 and asctime
// forms), or none when `text` is not one. Reads outside input: any byte string is safe to pass.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view text);

}  // namespace bv::net
