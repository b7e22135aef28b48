/*
 * Checks the byte codecs against known vectors and their refusals: hex, base64url, base64,
 * SHA-256, CRC-32 and the raw inflater. Deflate streams come from ISA-L's level-1 compressor run
 * on a fixed pseudo-random sample larger than one 64 KiB output piece. They are fed to feed() and
 * inflate_into() in pieces of many sizes, with bytes after the stream, so piece borders, waiting
 * output and the unconsumed tail are all exercised. The last test covers each failure text and
 * checks that a failure stays until a new stream starts.
 */
#include "base/codec.h"

#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <random>
#include <utility>

namespace bv {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length of four keeps the leading NUL byte in the view.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(str(hex_decode("0001ABff").value()), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hex_decode("abc").error().text, "hex text has an odd number of digits");
  EXPECT_EQ(hex_decode("0g").error().text, "invalid hex digit");
}

TEST(Base64Url, KnownVectorsRoundTripWithoutPadding) {
  // The last pair uses the two URL-safe letters '-' and '_'.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64url_encode(plain), encoded);
    auto decoded = base64url_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(str(*decoded), plain);
  }
}

TEST(Base64Url, RefusesEverySecondSpelling) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg==", "invalid base64url character"},     // padding
      {"+/8", "invalid base64url character"},      // the standard alphabet
      {"Zm9 ", "invalid base64url character"},     // blank
      {"Zm9vY", "invalid base64url length"},       // 4n+1 characters
      {"Zh", "invalid base64url trailing bits"},   // "f" with a stray low bit
      {"Zm9", "invalid base64url trailing bits"},  // "fo" with stray bits
  };
  for (auto [text, error] : cases) {
    auto r = base64url_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, error) << text;
  }
}

// In the bad table, "Zm9v\nZm9v" has nine characters and fails on length before any character is
// looked at.
TEST(Base64, PaddedStandardAlphabetOnly) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (auto [plain, encoded] : good) {
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(str(*decoded), plain);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Zg", "invalid base64 length"},           // padding left out
      {"Zm9vY===", "invalid base64 character"},  // three padding characters
      {"Zg==Zg==", "invalid base64 character"},  // padding inside
      {"-_8=", "invalid base64 character"},      // the URL alphabet
      {"Zm9v\nZm9v", "invalid base64 length"},   // a line break
      {"Zh==", "invalid base64 trailing bits"},  // "f" with a stray low bit
  };
  for (auto [text, error] : bad) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, error) << text;
  }
}

TEST(Sha256, KnownDigestsAndStreamingInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string message(100000, 'x');
  // Each byte is i*7 truncated to a char, so the message is not uniform.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  Sha256 h;
  // Pieces of 777 bytes do not line up with SHA-256's 64-byte blocks.
  for (std::size_t i = 0; i < message.size(); i += 777) {
    h.update(std::string_view(message).substr(i, 777));
  }
  EXPECT_EQ(h.finish_hex(), sha256_hex(message));
  // finish() starts a new message.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Crc32, MatchesZipCheckValueAndStreams) {
  // The standard CRC-32 check value of the nine digits.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  Crc32 c;
  c.update("1234");
  // An empty update leaves the value unchanged.
  c.update("");
  c.update("56789");
  EXPECT_EQ(c.value(), 0xCBF43926u);
}

// Raw deflate with ISA-L's compressor (level 1), as release archives hold it.
Bytes deflate_raw(const Bytes& input) {
  isal_zstream s;
  isal_deflate_init(&s);
  std::vector<std::uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
  s.level = 1;
  s.level_buf = level_buf.data();
  s.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  s.next_in = const_cast<std::uint8_t*>(input.data());
  s.avail_in = static_cast<std::uint32_t>(input.size());
  // The output has room for the input plus slack, for stretches that do not compress.
  Bytes out(input.size() + 1024);
  s.next_out = out.data();
  s.avail_out = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(isal_deflate(&s), COMP_OK);
  // The compressor must have finished the whole stream, final block included, in this one call.
  EXPECT_EQ(s.internal_state.state, ZSTATE_END);
  out.resize(s.total_out);
  return out;
}

Bytes sample_data() {
  // A fixed seed gives the same sample on every run.
  std::mt19937 rng(42);
  Bytes data;
  // Compressible text with random stretches, larger than the 64 KiB output pieces.
  while (data.size() < 150000) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 200; ++i) data.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      std::string_view word = "the quick brown fox jumps over the lazy dog ";
      data.insert(data.end(), word.begin(), word.end());
    }
  }
  return data;
}

TEST(RawInflater, DecodesAStreamFedInPiecesOfAnySize) {
  const Bytes plain = sample_data();
  const Bytes packed = deflate_raw(plain);
  // Piece sizes of five bytes, one page and the whole stream.
  for (std::size_t piece : {std::size_t{5}, std::size_t{4096}, packed.size()}) {
    RawInflater inf;
    Bytes out;
    for (std::size_t i = 0; i < packed.size(); i += piece) {
      std::size_t n = std::min(piece, packed.size() - i);
      auto used = inf.feed(std::span(packed).subspan(i, n), [&](auto bytes) {
        // The sink is never handed more than 64 KiB at once.
        EXPECT_LE(bytes.size(), 64u * 1024);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
      });
      ASSERT_TRUE(used) << used.error().text;
      // Without trailing bytes, every byte of each piece is consumed.
      EXPECT_EQ(*used, n);
    }
    EXPECT_TRUE(inf.finished()) << piece;
    EXPECT_EQ(inf.total_out(), plain.size());
    EXPECT_EQ(out, plain) << "piece size " << piece;
  }
}

TEST(RawInflater, DecodesStraightIntoOutputOfAnySize) {
  const Bytes plain = sample_data();
  Bytes packed = deflate_raw(plain);
  const std::size_t stream_size = packed.size();
  // Bytes appended after the stream must not be taken as stream data.
  for (char c : std::string_view("TRAILING")) packed.push_back(static_cast<std::uint8_t>(c));
  // Input and output pieces small and large, so that decoded bytes wait inside the decoder for
  // room, and also come after the input has run out.
  for (auto [in_piece, out_piece] : {std::pair<std::size_t, std::size_t>{7, 3},
                                     {4096, 1000},
                                     {100, 1 << 20},
                                     {packed.size(), 70000},
                                     {packed.size(), 1}}) {
    RawInflater inf;
    Bytes out;
    std::size_t fed = 0;
    std::span<const std::uint8_t> input;
    std::vector<std::uint8_t> room(out_piece);
    while (!inf.finished()) {
      if (input.empty() && fed < packed.size()) {
        input = std::span(packed).subspan(fed, std::min(in_piece, packed.size() - fed));
        fed += input.size();
      }
      const std::size_t before = input.size();
      auto n = inf.inflate_into(input, room);
      ASSERT_TRUE(n) << n.error().text;
      out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n));
      // Each call must produce output or use input, unless more input is still to come or the
      // stream has ended; otherwise the loop could spin forever.
      ASSERT_TRUE(*n > 0 || input.size() < before || fed < packed.size() || inf.finished());
    }
    EXPECT_EQ(out, plain) << in_piece << " " << out_piece;
    // What follows the stream is left unconsumed, as far as the last call was given it: the
    // decoder reads at most 8 bytes ahead, and those an earlier call gave stay taken.
    EXPECT_GE(fed - input.size(), stream_size) << in_piece << " " << out_piece;
    // Up to eight bytes past the stream's end may have been taken, as the test's comment above
    // allows.
    EXPECT_LE(fed - input.size(), stream_size + 8) << in_piece << " " << out_piece;
  }
  RawInflater bad;
  const Bytes reserved = {0x07, 0x00, 0x00};
  std::span<const std::uint8_t> input(reserved);
  std::vector<std::uint8_t> room(100);
  EXPECT_EQ(bad.inflate_into(input, room).error().text, "corrupt deflate stream");
}

TEST(RawInflater, LeavesBytesAfterTheEndOfTheStreamUnconsumed) {
  const Bytes plain = sample_data();
  Bytes packed = deflate_raw(plain);
  const std::size_t stream_size = packed.size();
  for (char c : std::string_view("TRAILING DATA")) packed.push_back(static_cast<std::uint8_t>(c));
  RawInflater inf;
  std::size_t produced = 0;
  auto used = inf.feed(packed, [&](auto bytes) {
    produced += bytes.size();
    return true;
  });
  ASSERT_TRUE(used);
  // feed() reports exactly the stream's length, leaving all the trailing bytes unconsumed.
  EXPECT_EQ(*used, stream_size);
  EXPECT_TRUE(inf.finished());
  EXPECT_EQ(produced, plain.size());
  // Once finished, further input is not consumed.
  EXPECT_EQ(inf.feed(packed, [](auto) { return true; }).value(), 0u);
}

TEST(RawInflater, ReportsCorruptTruncatedStoppedAndOversizedStreams) {
  auto none = [](std::span<const std::uint8_t>) { return true; };
  // Reserved block type 3.
  RawInflater bad_type;
  const Bytes reserved = {0x07, 0x00, 0x00};
  EXPECT_EQ(bad_type.feed(reserved, none).error().text, "corrupt deflate stream");
  // The failure sticks.
  EXPECT_EQ(bad_type.feed(deflate_raw(Bytes(10, 1)), none).error().text, "corrupt deflate stream");
  // A stored block whose length and its complement disagree.
  RawInflater bad_len;
  // A final stored block with LEN 5, whose complement would be 0xFFFA, but NLEN 0.
  const Bytes stored = {0x01, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(bad_len.feed(stored, none).error().text, "corrupt deflate stream");
  // reset() starts a new, valid stream.
  bad_len.reset();
  EXPECT_EQ(str(raw_inflate(deflate_raw(Bytes{'o', 'k'}), 100).value()), "ok");

  const Bytes plain = sample_data();
  const Bytes packed = deflate_raw(plain);
  // Half the stream, with max_out at the full size, so only the truncation can fail.
  auto truncated = raw_inflate(std::span(packed).first(packed.size() / 2), plain.size());
  EXPECT_EQ(truncated.error().text, "truncated deflate stream");

  RawInflater stopped;
  EXPECT_EQ(stopped.feed(packed, [](auto) { return false; }).error().text, "stopped by the reader");

  // One byte less than the plain size is enough to trip the limit.
  EXPECT_EQ(raw_inflate(packed, plain.size() - 1).error().text,
            "inflated data exceeds " + std::to_string(plain.size() - 1) + " bytes");
  EXPECT_EQ(raw_inflate(packed, plain.size()).value(), plain);
  // The one-shot call starts every stream afresh, whatever the call before it ended in.
  EXPECT_EQ(raw_inflate(reserved, 100).error().text, "corrupt deflate stream");
  // The first ten bytes end early; after the corrupt call above, this call still starts afresh.
  EXPECT_EQ(raw_inflate(std::span(packed).first(10), plain.size()).error().text,
            "truncated deflate stream");
  EXPECT_EQ(raw_inflate(packed, plain.size()).value(), plain);
}

}  // namespace
}  // namespace bv
