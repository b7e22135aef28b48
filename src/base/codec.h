#pragma once
// Byte codecs shared by every module: hex, base64url, SHA-256, CRC-32 and raw inflate.
//
// One small interface: text codecs are free functions (encode never fails, decode returns a
// Result), digests are streaming classes with update()/finish() plus a one-shot helper, and the
// inflater is a streaming class fed with input pieces that hands back output pieces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bv {

using Bytes = std::vector<std::uint8_t>;

// View any contiguous bytes (std::string, std::string_view, Bytes) as unsigned bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- hex ----
// Lower-case hex, two digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> data);
[[nodiscard]] inline std::string hex_encode(std::string_view data) {
  return hex_encode(as_bytes(data));
}
// Accepts upper and lower case; fails on an odd length or a non-hex digit.
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// ---- base64url (RFC 4648 section 5), never padded ----
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> data);
[[nodiscard]] inline std::string base64url_encode(std::string_view data) {
  return base64url_encode(as_bytes(data));
}
// Refuses padding, characters outside the URL-safe alphabet, an impossible length (4n+1) and
// non-zero trailing bits, so that every byte string has exactly one accepted spelling.
[[nodiscard]] Result<Bytes> base64url_decode(std::string_view text);

// ---- base64 (RFC 4648 section 4), padded to a multiple of four ----
// Fails on a length that is not a multiple of four, a character outside the alphabet (line
// breaks included), padding anywhere but at the end, or non-zero leftover bits.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// ---- SHA-256 (OpenSSL) ----
class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  // The 32-byte digest. The object starts over afterwards (ready for a new message).
  [[nodiscard]] std::array<std::uint8_t, kDigestSize> finish();
  // finish() as lower-case hex.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::array<std::uint8_t, Sha256::kDigestSize> sha256(
    std::span<const std::uint8_t> data);
// Lower-case hex of the SHA-256 of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// ---- CRC-32 as in gzip, zlib and ZIP (reflected polynomial 0xEDB88320), ISA-L ----
class Crc32 {
 public:
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  [[nodiscard]] std::uint32_t value() const { return crc_; }
  void reset() { crc_ = 0; }

 private:
  std::uint32_t crc_ = 0;
};

[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> data);
[[nodiscard]] inline std::uint32_t crc32(std::string_view data) { return crc32(as_bytes(data)); }

// ---- streaming raw inflate (RFC 1951, no zlib or gzip wrapper), ISA-L ----
//
//   RawInflater inf;
//   for each input piece: auto r = inf.feed(piece, [&](std::span<const uint8_t> out) {...});
//   then inf.finished() tells whether the final block has been seen.
//
// Every stream zlib inflates gives the same bytes here. The decoder is more lenient than zlib in
// one respect: it finishes dynamic blocks whose Huffman code sets are incomplete, which zlib
// refuses ("invalid code lengths set", "invalid literal/lengths set", "invalid distances set");
// the output zlib gives before refusing such a stream is a prefix of the output here. A code set
// that is over-subscribed is refused here as there. Callers that install what they inflate check
// it by size and digest anyway.
//
// Output is handed to the sink in pieces of at most 64 KiB; the sink may return false to stop
// (feed then fails with "stopped by the reader"). Bytes after the end of the stream are not
// consumed: feed() reports how many input bytes it used.
class RawInflater {
 public:
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Decompresses as much of `input` as possible. Returns the number of input bytes consumed
  // (less than input.size() only once the stream has ended). Fails with "corrupt deflate stream"
  // on invalid data; after a failure every further call fails the same way.
  [[nodiscard]] Result<std::size_t> feed(std::span<const std::uint8_t> input, const Sink& sink);
  // Decompresses from the front of `input` straight into `out`, without the 64 KiB pieces of
  // feed(), until `out` is full, `input` is used up or the stream has ended. Returns the number of
  // bytes written to the front of `out`, and leaves `input` as the part not consumed (bytes after
  // the end of the stream among them, as far as this call was given them). Decoded bytes that did
  // not fit wait for the next call, which may therefore produce bytes from an empty `input`.
  // Fails as feed() does.
  [[nodiscard]] Result<std::size_t> inflate_into(std::span<const std::uint8_t>& input,
                                                 std::span<std::uint8_t> out);
  // True once the final block has been decoded completely.
  [[nodiscard]] bool finished() const;
  // Total bytes produced so far.
  [[nodiscard]] std::uint64_t total_out() const;
  // Forgets everything and starts a new stream.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot raw inflate of a complete stream, refusing output larger than `max_out` bytes.
// Fails with "truncated deflate stream" when the input ends before the final block.
[[nodiscard]] Result<Bytes> raw_inflate(std::span<const std::uint8_t> input, std::size_t max_out);

}  // namespace bv
