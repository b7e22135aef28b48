// Raw deflate on any bytes, against zlib's raw inflate. Every stream zlib inflates whole must
// inflate to the same bytes here. The decoder here is the more lenient one in one respect only:
// it finishes dynamic blocks whose code sets zlib refuses as incomplete (an over-subscribed set
// both refuse), so a stream only this decoder takes must be one that zlib refuses for its code
// lengths, literal and length codes or distance codes, and what zlib gave out before refusing
// must be a prefix of this decoder's output. The streaming inflater, fed the input in pieces whose
// sizes the input's first byte picks, must give what the one-shot call gives, and so must decoding
// straight into the caller's buffer.
#include <zlib.h>

#include <algorithm>
#include <string>

#include "base/codec.h"
#include "fuzz_check.h"

using bv::fuzz::check;

namespace {

constexpr size_t kMaxOut = 256 << 10;

struct ZlibAnswer {
  bool whole = false;    // one whole stream (trailing bytes allowed)
  bool too_big = false;  // only the cap stopped it
  std::string message;   // zlib's reason when it refused the stream
  std::span<const uint8_t> out;
};

ZlibAnswer zlib_inflate(std::span<const uint8_t> input) {
  ZlibAnswer answer;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  // One buffer for every run: a fresh one each time costs more than the inflating.
  static bv::Bytes out(kMaxOut + 1);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  if (rc == Z_DATA_ERROR && z.msg) answer.message = z.msg;
  inflateEnd(&z);
  answer.too_big = produced > kMaxOut;
  answer.whole = rc == Z_STREAM_END && !answer.too_big;
  answer.out = std::span<const uint8_t>(out).first(std::min(produced, kMaxOut));
  return answer;
}

bool refused_for_code_set(const std::string& message) {
  return message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
         message == "invalid distances set";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{1} << (data[0] % 13);  // 1 byte to 4 KiB
  const std::span<const uint8_t> input(data + 1, size - 1);

  auto ours = bv::raw_inflate(input, kMaxOut);
  const ZlibAnswer theirs = zlib_inflate(input);
  if (theirs.whole) {
    check(ours.has_value(), "a stream zlib inflates is refused", ours ? "" : ours.error().text);
    check(std::ranges::equal(*ours, theirs.out), "output differs from zlib's");
  } else if (ours && !theirs.too_big) {
    check(refused_for_code_set(theirs.message),
          "a stream zlib refuses for other than its code sets is accepted", theirs.message);
    check(theirs.out.size() <= ours->size() &&
              std::equal(theirs.out.begin(), theirs.out.end(), ours->begin()),
          "zlib's output before its refusal is not a prefix of ours");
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

  // Decoding straight into the caller's buffer, the same input pieces and 1 byte to 64 KiB of
  // room a call, must give the same output too, and must always make progress or stop.
  static bv::RawInflater direct;
  direct.reset();
  static bv::Bytes room;
  room.resize(size_t{1} << ((data[0] / 13) % 17));
  bv::Bytes into;
  bool into_failed = false;
  size_t at = 0;
  std::span<const uint8_t> pending;
  while (!direct.finished() && into.size() <= kMaxOut) {
    if (pending.empty() && at < input.size()) {
      pending = input.subspan(at, std::min(piece, input.size() - at));
      at += pending.size();
    }
    const size_t offered = pending.size();
    auto made = direct.inflate_into(pending, room);
    if (!made) {
      into_failed = true;
      break;
    }
    check(*made <= room.size() && pending.size() <= offered, "inflate_into overran its spans");
    into.insert(into.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*made));
    if (*made == 0 && pending.size() == offered && (!pending.empty() || at == input.size())) break;
  }
  if (ours) {
    check(!into_failed && direct.finished() && into == *ours,
          "output decoded in place differs from the one-shot output");
  }
  return 0;
}
