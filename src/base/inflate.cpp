#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>

#include "base/codec.h"

namespace bv {

namespace {
constexpr std::size_t kOutPiece = 64 * 1024;
constexpr const char* kCorrupt = "corrupt deflate stream";
}  // namespace

struct RawInflater::Impl {
  // Neither is zeroed: isal_inflate_init sets up every field the decoder reads before writing
  // it, and `out` is only read where the decoder has written.
  inflate_state state;
  std::array<std::uint8_t, kOutPiece> out;
  bool failed = false;
  bool stopped = false;

  Impl() { init(); }
  void init() {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;  // raw deflate, no wrapper, no checksum
    failed = false;
    stopped = false;
  }
};

RawInflater::RawInflater() : impl_(std::make_unique<Impl>()) {}
RawInflater::~RawInflater() = default;

bool RawInflater::finished() const { return impl_->state.block_state == ISAL_BLOCK_FINISH; }

std::uint64_t RawInflater::total_out() const { return impl_->state.total_out; }

void RawInflater::reset() { impl_->init(); }

Result<std::size_t> RawInflater::feed(std::span<const std::uint8_t> input, const Sink& sink) {
  Impl& im = *impl_;
  if (im.failed) return fail(kCorrupt, ErrorCode::invalid_input);
  if (im.stopped) return fail("stopped by the reader", ErrorCode::cancelled);
  if (finished()) return std::size_t{0};
  // ISA-L takes a non-const pointer but does not write through it.
  im.state.next_in = const_cast<std::uint8_t*>(input.data());
  im.state.avail_in = static_cast<std::uint32_t>(input.size());
  std::size_t offered = input.size();
  // avail_in is 32-bit: offer huge inputs in slices.
  std::size_t rest = 0;
  if (input.size() > 0x40000000u) {
    im.state.avail_in = 0x40000000u;
    rest = input.size() - 0x40000000u;
  }
  for (;;) {
    im.state.next_out = im.out.data();
    im.state.avail_out = static_cast<std::uint32_t>(im.out.size());
    int ret = isal_inflate(&im.state);
    std::size_t produced = im.out.size() - im.state.avail_out;
    if (ret < 0) {
      im.failed = true;
      return fail(kCorrupt, ErrorCode::invalid_input);
    }
    if (produced > 0 && !sink(std::span<const std::uint8_t>(im.out.data(), produced))) {
      im.stopped = true;
      return fail("stopped by the reader", ErrorCode::cancelled);
    }
    if (finished()) break;
    if (im.state.avail_in == 0 && produced == 0) {
      if (rest == 0) break;
      std::size_t slice = rest > 0x40000000u ? 0x40000000u : rest;
      im.state.avail_in = static_cast<std::uint32_t>(slice);
      rest -= slice;
    }
  }
  // ISA-L reads input ahead into a bit buffer; whole bytes still sitting there after the final
  // block were not part of the stream.
  std::size_t unused = im.state.avail_in + rest;
  if (finished()) unused += im.state.read_in_length / 8;
  return offered - unused;
}

Result<std::size_t> RawInflater::inflate_into(std::span<const std::uint8_t>& input,
                                              std::span<std::uint8_t> out) {
  Impl& im = *impl_;
  if (im.failed) return fail(kCorrupt, ErrorCode::invalid_input);
  if (im.stopped) return fail("stopped by the reader", ErrorCode::cancelled);
  if (finished()) return std::size_t{0};
  // avail_in and avail_out are 32-bit: a call takes at most that much of either.
  const std::size_t offered = std::min<std::size_t>(input.size(), 0x40000000u);
  const std::size_t room = std::min<std::size_t>(out.size(), 0x40000000u);
  im.state.next_in = const_cast<std::uint8_t*>(input.data());
  im.state.avail_in = static_cast<std::uint32_t>(offered);
  im.state.next_out = out.data();
  im.state.avail_out = static_cast<std::uint32_t>(room);
  if (isal_inflate(&im.state) < 0) {
    im.failed = true;
    return fail(kCorrupt, ErrorCode::invalid_input);
  }
  std::size_t unused = im.state.avail_in;
  // Whole bytes still in the bit buffer after the final block were not part of the stream; those
  // taken by an earlier call are not given back.
  if (finished()) unused = std::min(offered, unused + im.state.read_in_length / 8);
  input = input.subspan(offered - unused);
  return room - im.state.avail_out;
}

Result<Bytes> raw_inflate(std::span<const std::uint8_t> input, std::size_t max_out) {
  // One decoder per thread, started afresh for each stream: setting up its state and output
  // buffer costs more than inflating a small stream.
  thread_local RawInflater inf;
  inf.reset();
  Bytes out;
  bool too_big = false;
  auto r = inf.feed(input, [&](std::span<const std::uint8_t> piece) {
    if (piece.size() > max_out - out.size()) {
      too_big = true;
      return false;
    }
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  if (too_big)
    return fail("inflated data exceeds " + std::to_string(max_out) + " bytes",
                ErrorCode::invalid_input);
  if (!r) return std::unexpected(r.error());
  if (!inf.finished()) return fail("truncated deflate stream", ErrorCode::invalid_input);
  return out;
}

}  // namespace bv
