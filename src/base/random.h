#pragma once
// The system's cryptographically secure random source (OpenSSL RAND_bytes).
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/codec.h"
#include "base/result.h"

namespace bv {

// Fills `out` with random bytes.
[[nodiscard]] Result<void> random_fill(std::span<std::uint8_t> out);
// `n` random bytes.
[[nodiscard]] Result<Bytes> random_bytes(std::size_t n);
// A uniformly distributed integer in [lo, hi] (both inclusive; hi >= lo), without modulo bias.
[[nodiscard]] Result<std::uint64_t> random_uniform(std::uint64_t lo, std::uint64_t hi);

}  // namespace bv
