#pragma once
// When the next background pass starts: the delay chosen from the way a pass ended, with its
// random part, and the wall-clock times that the status shows.
#include <chrono>
#include <cstdint>
#include <optional>

#include "account/updater_error.h"

namespace bv::updates {

// The normal wait between passes, and the wait of a pass that is skipped (updates off or
// suspended, the local environment, nobody signed in), which has no random part.
inline constexpr std::chrono::seconds kPassInterval{21600};
inline constexpr std::uint64_t kPassIntervalSpreadMs = 1'800'000;
// After the API ended a pass with 404 or another error.
inline constexpr std::chrono::seconds kRetryAfterError{1800};
inline constexpr std::uint64_t kRetryAfterErrorSpreadMs = 1'800'000;
// After HTTP 429: the server's Retry-After seconds kept within these bounds, else the default.
inline constexpr std::chrono::seconds kRateLimitedDefault{900};
inline constexpr std::chrono::seconds kRateLimitedMin{60};
inline constexpr std::chrono::seconds kRateLimitedMax{21600};
// The first pass after start.
inline constexpr std::chrono::seconds kFirstPass{60};
inline constexpr std::uint64_t kFirstPassSpreadMs = 60'000;

// Eight bytes of the system's random source read as a little-endian integer, modulo
// `bound_ms`; fresh bytes every call. Should the source ever fail, the part is 0.
[[nodiscard]] std::chrono::milliseconds random_part(std::uint64_t bound_ms);

// The delay after a pass that ended with `error` (none: ran to its end).
[[nodiscard]] std::chrono::milliseconds next_delay(
    const std::optional<account::UpdaterError>& error);

// Seconds and nanoseconds since 1970 as whole milliseconds (rounded down); 0 before 1970.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace bv::updates
