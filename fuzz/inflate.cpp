// Raw deflate on any bytes, against zlib's raw inflate: both must agree on whether the stream is
// whole and valid, and on every output byte. The streaming inflater, fed the input in pieces
// whose sizes the input's first byte picks, must give what the one-shot call gives.
#include <zlib.h>

#include <optional>

#include "base/codec.h"
#include "fuzz_check.h"

using bv::fuzz::check;

namespace {

constexpr size_t kMaxOut = 256 << 10;

// zlib's answer: the output when the input holds one whole stream (trailing bytes allowed) of at
// most kMaxOut bytes; none otherwise; `too_big` when only the cap stopped it.
std::optional<bv::Bytes> zlib_inflate(std::span<const uint8_t> input, bool& too_big) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  // One buffer for every run: a fresh one each time costs more than the inflating.
  static bv::Bytes out(kMaxOut + 1);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  too_big = produced > kMaxOut;
  if (rc != Z_STREAM_END || too_big) return std::nullopt;
  return bv::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{1} << (data[0] % 13);  // 1 byte to 4 KiB
  const std::span<const uint8_t> input(data + 1, size - 1);

  auto ours = bv::raw_inflate(input, kMaxOut);
  bool too_big = false;
  auto theirs = zlib_inflate(input, too_big);
  if (!too_big) {
    check(ours.has_value() == theirs.has_value(), "valid stream judged otherwise than by zlib",
          ours ? "accepted" : ours.error().text);
    if (ours) check(*ours == *theirs, "output differs from zlib's");
  }

  static bv::RawInflater streaming;  // reset for every run, as a reader of many streams does
  streaming.reset();
  bv::Bytes streamed;
  bool failed = false;
  for (size_t at = 0; at < input.size() && !streaming.finished() && !failed;) {
    const auto part = input.subspan(at, std::min(piece, input.size() - at));
    auto used = streaming.feed(part, [&](std::span<const uint8_t> out) {
      streamed.insert(streamed.end(), out.begin(), out.end());
      return streamed.size() <= kMaxOut;
    });
    if (!used) {
      failed = true;
    } else {
      at += *used;
      if (*used < part.size()) break;
    }
  }
  if (ours) {
    check(!failed && streaming.finished() && streamed == *ours,
          "streamed output differs from the one-shot output");
    check(streaming.total_out() == ours->size(), "total_out is not the output's size");
  }
  return 0;
}
