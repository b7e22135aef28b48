#pragma once
// SHA-256 for the staging workers, which may hash two entries side by side. With the processor's
// SHA instructions a round of one message must wait for the round before it, so the unit that
// runs them idles between rounds; the rounds of a second, independent message fill those gaps,
// and two messages interleaved take well under twice the time of one. Without those
// instructions every lane is the ordinary SHA-256 of the base library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/codec.h"

namespace lumaret {

class Sha256Lane {
 public:
  static constexpr std::size_t kDigestSize = 32;

  Sha256Lane();

  void update(std::span<const std::uint8_t> data);
  // update(da) on `a` and update(db) on `b`, interleaving the two where both have whole blocks.
  static void update_pair(Sha256Lane& a, std::span<const std::uint8_t> da, Sha256Lane& b,
                          std::span<const std::uint8_t> db);
  // The digest of everything given; call once.
  [[nodiscard]] std::array<std::uint8_t, kDigestSize> finish();

  // Whether lanes use the processor's SHA instructions (and pairs are interleaved).
  [[nodiscard]] static bool interleaves();

 private:
  // Whole blocks of `data` go to the state; what is left waits in `buffer_`. Returns the part of
  // `data` that starts at a block boundary of the message (after the waiting bytes were filled).
  std::span<const std::uint8_t> fill_buffer(std::span<const std::uint8_t> data);
  void keep_tail(std::span<const std::uint8_t> data);

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
  std::optional<bv::Sha256> fallback_;  // without the instructions
};

}  // namespace lumaret
