// The staging workers' SHA-256 lanes must give the digest of the base library for every message,
// however it is cut into updates and whichever message shares the interleaved rounds with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "base/codec.h"
#include "lumaret-sync/src/sha256_lanes.h"

namespace lumaret {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Feeds `data` in pieces of the sizes in `cuts`, the last size repeating.
std::array<std::uint8_t, 32> lane_digest(std::span<const std::uint8_t> data,
                                         const std::vector<std::size_t>& cuts) {
  Sha256Lane lane;
  for (std::size_t i = 0; !data.empty(); ++i) {
    const std::size_t n = std::min(data.size(), cuts[std::min(i, cuts.size() - 1)]);
    lane.update(data.first(n));
    data = data.subspan(n);
  }
  return lane.finish();
}

TEST(Sha256Lanes, EveryLengthAndCutGivesTheReferenceDigest) {
  // Lengths around the padding's limits (55, 56, 63, 64) and over many blocks; cuts that keep
  // whole blocks, that split blocks, and single bytes.
  const std::vector<std::size_t> lengths = {0,  1,   55,  56,  57,   63,       64,
                                            65, 119, 120, 128, 1000, 65536 + 7};
  const std::vector<std::vector<std::size_t>> cuts = {{1 << 20}, {64}, {1}, {3, 61, 200}, {63}};
  for (std::size_t n : lengths) {
    const auto data = bytes(n, static_cast<std::uint32_t>(n));
    const auto want = bv::sha256(data);
    for (const auto& c : cuts) EXPECT_EQ(lane_digest(data, c), want) << n << " bytes";
  }
}

TEST(Sha256Lanes, PairedUpdatesGiveEachMessageItsOwnDigest) {
  // Messages of different lengths, fed in pieces that leave either lane with bytes waiting, so
  // that the interleaved part starts and ends anywhere; one lane may run dry before the other.
  const auto a = bytes(300000, 1), b = bytes(123457, 2);
  for (std::size_t piece : {std::size_t{4096}, std::size_t{1000}, std::size_t{65}}) {
    Sha256Lane la, lb;
    std::span<const std::uint8_t> ra(a), rb(b);
    for (std::size_t i = 0; !ra.empty() || !rb.empty(); ++i) {
      const std::size_t na = std::min(ra.size(), piece + (i % 3));
      const std::size_t nb = std::min(rb.size(), piece + 64 * (i % 2));
      Sha256Lane::update_pair(la, ra.first(na), lb, rb.first(nb));
      ra = ra.subspan(na);
      rb = rb.subspan(nb);
    }
    EXPECT_EQ(la.finish(), bv::sha256(a)) << piece;
    EXPECT_EQ(lb.finish(), bv::sha256(b)) << piece;
  }
}

}  // namespace
}  // namespace lumaret
