#pragma once
// The moment an HTTP-date names: the Date header's fixed form and the two older forms that
// servers still send.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace bv::net {

// No form of an HTTP-date comes near this length; a longer value is not read.
inline constexpr std::size_t kMaxHttpDateBytes = 128;

// The second that `text` names, on the Unix time line (earlier than 1970 is negative). None when
// the text is longer than kMaxHttpDateBytes, holds a byte other than a tab or printable ASCII,
// or is no date.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace bv::net
