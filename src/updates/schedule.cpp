/*
 * Chooses the wait before the next background pass from the way the last pass ended, adds a random
 * spread, and turns a wall-clock time into Unix milliseconds.
 */
#include "updates/schedule.h"

#include <array>

#include "base/random.h"

namespace bv::updates {

using Kind = account::UpdaterError::Kind;
using std::chrono::milliseconds;

// The bytes are read from the last to the first, so bytes[0] is the lowest byte. r % bound_ms lies
// in 0..bound_ms-1: a bound of 60000 gives at most 59999 ms. A bound of 0 returns before the
// modulo.
milliseconds random_part(std::uint64_t bound_ms) {
  if (bound_ms == 0) return milliseconds(0);
  std::array<std::uint8_t, 8> bytes{};
  if (!random_fill(bytes)) return milliseconds(0);
  std::uint64_t r = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) r = (r << 8) | bytes[i];
  return milliseconds(static_cast<milliseconds::rep>(r % bound_ms));
}

// With no error, the wait is 21600 s plus up to 1799999 ms. rate_limited(59) gives 60 s and
// rate_limited(UINT64_MAX) gives 21600 s; with no Retry-After it is 900 s. ModUnavailable and
// Other fall through to 1800 s plus the spread.
milliseconds next_delay(const std::optional<account::UpdaterError>& error) {
  if (!error) return kPassInterval + random_part(kPassIntervalSpreadMs);
  switch (error->kind()) {
    case Kind::SignInNeeded:
    case Kind::AccountRefused:
      return kPassInterval + random_part(kPassIntervalSpreadMs);
    case Kind::RateLimited: {
      auto wait = error->retry_after();
      if (!wait) return kRateLimitedDefault;
      // Compared as seconds, so that no server value can overflow the duration.
      if (*wait < static_cast<std::uint64_t>(kRateLimitedMin.count())) return kRateLimitedMin;
      if (*wait > static_cast<std::uint64_t>(kRateLimitedMax.count())) return kRateLimitedMax;
      return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*wait));
    }
    case Kind::ModUnavailable:
    case Kind::Other:
      break;
  }
  return kRetryAfterError + random_part(kRetryAfterErrorSpreadMs);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // A time at or before the epoch gives 0. Dividing whole nanoseconds rounds down, so 1999999 ns
  // is 1 ms.
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(since.count()) / 1'000'000;
}

}  // namespace bv::updates
