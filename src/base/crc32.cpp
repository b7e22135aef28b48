#include <isa-l/crc.h>

#include "base/codec.h"

namespace bv {

void Crc32::update(std::span<const std::uint8_t> data) {
  // crc32_gzip_refl takes and returns the finished CRC (it inverts on entry and exit), so the
  // running value can be fed back piece by piece. It takes a 64-bit length.
  if (data.empty()) return;
  crc_ = crc32_gzip_refl(crc_, data.data(), data.size());
}

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  Crc32 c;
  c.update(data);
  return c.value();
}

}  // namespace bv
