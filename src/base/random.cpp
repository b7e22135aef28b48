/*
 * Takes random bytes from OpenSSL's RAND_bytes, filling a buffer in pieces, and builds byte
 * strings and unbiased integers in an inclusive range on top of that fill. A failure of the source
 * becomes an unavailable error.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <limits>

namespace bv {

Result<void> random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = out.size() - done;
    // RAND_bytes takes an int length, so a buffer larger than INT_MAX is filled over several
    // calls.
    if (n > INT_MAX) n = INT_MAX;
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return fail("the system's random source failed", ErrorCode::unavailable);
    }
    done += n;
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  auto r = random_fill(out);
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::uint64_t> random_uniform(std::uint64_t lo, std::uint64_t hi) {
  if (hi < lo) return fail("empty random range", ErrorCode::invalid_input);
  const std::uint64_t span = hi - lo;  // the range holds span + 1 values
  // For the full 64-bit range, span + 1 would wrap to 0, so one raw draw is returned as it is.
  if (span == std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t v = 0;
    auto r = random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (!r) return std::unexpected(r.error());
    return v;
  }
  const std::uint64_t count = span + 1;
  // Reject draws from the incomplete last block so every value is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              (std::numeric_limits<std::uint64_t>::max() % count + 1) % count;
  // For count 3, limit is max - 1, which accepts 2^64 - 1 draws, a multiple of 3. For count 4,
  // limit is max and nothing is rejected.
  for (;;) {
    std::uint64_t v = 0;
    auto r = random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (!r) return std::unexpected(r.error());
    if (v <= limit) return lo + v % count;
  }
}

}  // namespace bv
