/*
 * Computes SHA-256 digests, hashing one or two messages at a time with the x86 SHA instructions
 * when the CPU has them, and otherwise handing all work to a fallback hasher. Each Sha256Lane
 * keeps an eight-word state, a 64-byte buffer for a partial block and the total length. update
 * first tops up the buffer, then hashes whole blocks straight from the input, then keeps the
 * remainder. update_pair runs both messages' common whole blocks through one interleaved loop.
 * finish pads with the length block and writes the state out most significant byte first.
 */
#include "sha256_lanes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86-64; elsewhere the stubs below are used and cpu_has_sha is false, so every
// lane takes the fallback.
#define LUMARET_SHA_LANES 1
#endif

namespace lumaret {

namespace {

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef LUMARET_SHA_LANES

// alignas(16) allows each group of four round constants to be read with the aligned load at kRound
// + 4 * i.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// All three features are needed: SSSE3 and SSE4.1 from leaf 1 in ecx and SHA from leaf 7 in ebx. A
// leaf that cannot be queried gives false.
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The state of one message in the order the instructions want it: ABEF and CDGH.
struct Lane {
  __m128i abef, cdgh;
};

// Rearranges h[0..7] into the two vectors the round instruction takes; store_lane undoes it, so a
// load then a store leaves the state as it was.
__attribute__((target("sha,sse4.1,ssse3"))) inline Lane load_lane(const std::uint32_t* h) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

__attribute__((target("sha,sse4.1,ssse3"))) inline void store_lane(const Lane& lane,
                                                                   std::uint32_t* h) {
  const __m128i feba = _mm_shuffle_epi32(lane.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(lane.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// `blocks` 64-byte blocks of each of N messages, round by round side by side. The message
// schedule is kept as four vectors of four words each, renewed as the rounds go.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void hash_blocks(std::uint32_t* const* states,
                                                             const std::uint8_t* const* data,
                                                             std::size_t blocks) {
  // Reverses the bytes within each 32-bit word, since SHA-256 reads the block as big-endian words.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  Lane lane[N];
  const std::uint8_t* at[N];
  for (int j = 0; j < N; ++j) {
    lane[j] = load_lane(states[j]);
    at[j] = data[j];
  }
  for (; blocks > 0; --blocks) {
    // start keeps the state from before the block, which is added back after the 64 rounds.
    Lane start[N];
    __m128i w[N][4];
    for (int j = 0; j < N; ++j) start[j] = lane[j];
#pragma GCC unroll 16
    // Each pass runs four rounds for each message: two rnds2 calls. The shuffle of k gives the
    // second call the upper two words.
    for (int i = 0; i < 16; ++i) {
#pragma GCC unroll 2
      // The message loop sits inside the round loop, so with N = 2 the two independent hashes
      // alternate instruction by instruction.
      for (int j = 0; j < N; ++j) {
        // The first four passes load the block's sixteen words, four per vector; later passes
        // reuse the four vectors in turn through i & 3.
        if (i < 4) {
          w[j][i] = _mm_shuffle_epi8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[j] + 16 * i)), byte_order);
        }
        __m128i k = _mm_add_epi32(w[j][i & 3],
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
        lane[j].cdgh = _mm_sha256rnds2_epu32(lane[j].cdgh, lane[j].abef, k);
        // msg1 on passes 1 to 12 begins the vector needed three passes later, and msg2 on passes 3
        // to 14 completes the one needed next; together they supply passes 4 to 15.
        if (i >= 3 && i <= 14) {
          const __m128i t = _mm_alignr_epi8(w[j][i & 3], w[j][(i - 1) & 3], 4);
          w[j][(i + 1) & 3] =
              _mm_sha256msg2_epu32(_mm_add_epi32(w[j][(i + 1) & 3], t), w[j][i & 3]);
        }
        k = _mm_shuffle_epi32(k, 0x0E);
        lane[j].abef = _mm_sha256rnds2_epu32(lane[j].abef, lane[j].cdgh, k);
        if (i >= 1 && i <= 12)
          w[j][(i - 1) & 3] = _mm_sha256msg1_epu32(w[j][(i - 1) & 3], w[j][i & 3]);
      }
    }
    // Adding the saved state completes the block; then each message pointer moves on 64 bytes.
    for (int j = 0; j < N; ++j) {
      lane[j].abef = _mm_add_epi32(lane[j].abef, start[j].abef);
      lane[j].cdgh = _mm_add_epi32(lane[j].cdgh, start[j].cdgh);
      at[j] += 64;
    }
  }
  for (int j = 0; j < N; ++j) store_lane(lane[j], states[j]);
}

void blocks1(std::array<std::uint32_t, 8>& state, const std::uint8_t* data, std::size_t blocks) {
  if (blocks == 0) return;
  std::uint32_t* states[1] = {state.data()};
  const std::uint8_t* in[1] = {data};
  hash_blocks<1>(states, in, blocks);
}

void blocks2(std::array<std::uint32_t, 8>& a, const std::uint8_t* da,
             std::array<std::uint32_t, 8>& b, const std::uint8_t* db, std::size_t blocks) {
  if (blocks == 0) return;
  std::uint32_t* states[2] = {a.data(), b.data()};
  const std::uint8_t* in[2] = {da, db};
  hash_blocks<2>(states, in, blocks);
}

#else

// These never receive data: interleaves() is false here, so every lane has a fallback, and update,
// update_pair and finish return before reaching them.
bool cpu_has_sha() { return false; }
void blocks1(std::array<std::uint32_t, 8>&, const std::uint8_t*, std::size_t) {}
void blocks2(std::array<std::uint32_t, 8>&, const std::uint8_t*, std::array<std::uint32_t, 8>&,
             const std::uint8_t*, std::size_t) {}

#endif

}  // namespace

// cpuid runs once; the static keeps the answer for all later calls.
bool Sha256Lane::interleaves() {
  static const bool has = cpu_has_sha();
  return has;
}

// The static answer means that either every lane in the process uses the instructions or every
// lane uses the fallback.
Sha256Lane::Sha256Lane() : state_(kInitial) {
  if (!interleaves()) fallback_.emplace();
}

// Counts every byte into length_. If a partial block waits, it copies just enough to complete it
// and hashes it when full. With 40 bytes buffered and 100 given, 24 are taken, the block is hashed
// and 76 are returned. With an empty buffer the data comes back untouched.
std::span<const std::uint8_t> Sha256Lane::fill_buffer(std::span<const std::uint8_t> data) {
  length_ += data.size();
  if (buffered_ == 0 || data.empty()) return data;
  const std::size_t take = std::min(data.size(), buffer_.size() - buffered_);
  std::memcpy(buffer_.data() + buffered_, data.data(), take);
  buffered_ += take;
  if (buffered_ == buffer_.size()) {
    blocks1(state_, buffer_.data(), 1);
    buffered_ = 0;
  }
  return data.subspan(take);
}

// Called only on fill_buffer's result, so either buffered_ is zero or data is empty, and the
// remainder always fits. For 76 bytes, one block is hashed and 12 are kept.
void Sha256Lane::keep_tail(std::span<const std::uint8_t> data) {
  const std::size_t whole = data.size() / 64;
  blocks1(state_, data.data(), whole);
  const std::size_t rest = data.size() - whole * 64;
  if (rest > 0) std::memcpy(buffer_.data() + buffered_, data.data() + whole * 64, rest);
  buffered_ += rest;
}

void Sha256Lane::update(std::span<const std::uint8_t> data) {
  if (fallback_) {
    fallback_->update(data);
    return;
  }
  keep_tail(fill_buffer(data));
}

void Sha256Lane::update_pair(Sha256Lane& a, std::span<const std::uint8_t> da, Sha256Lane& b,
                             std::span<const std::uint8_t> db) {
  if (a.fallback_ || b.fallback_) {
    a.update(da);
    b.update(db);
    return;
  }
  da = a.fill_buffer(da);
  db = b.fill_buffer(db);
  // Bytes still waiting in a lane's buffer mean that its data is used up.
  const std::size_t both =
      a.buffered_ == 0 && b.buffered_ == 0 ? std::min(da.size() / 64, db.size() / 64) : 0;
  // Only the whole blocks both messages have are hashed together; the rest go one lane at a time.
  // For 300 and 130 bytes with empty buffers, both = 2; a then hashes two more blocks and keeps
  // 44, and b keeps 2.
  blocks2(a.state_, da.data(), b.state_, db.data(), both);
  a.keep_tail(da.subspan(both * 64));
  b.keep_tail(db.subspan(both * 64));
}

// Appends the 0x80 mark, zero fill and the bit length as a big-endian 64-bit number in the last
// eight bytes. buffered_ is below 64 beforehand, so the mark always fits.
std::array<std::uint8_t, Sha256Lane::kDigestSize> Sha256Lane::finish() {
  if (fallback_) return fallback_->finish();
  const std::uint64_t bits = length_ * 8;
  buffer_[buffered_++] = 0x80;
  // Past 56 bytes the length cannot fit. With 60 buffered, the mark makes 61; that block is
  // zero-filled and hashed, and a second block holds only zeros and the length.
  if (buffered_ > 56) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
    blocks1(state_, buffer_.data(), 1);
    buffered_ = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.begin() + 56, 0);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  blocks1(state_, buffer_.data(), 1);
  // state_ and length_ are left as they are, so a lane serves one message; further updates would
  // continue from the final state.
  buffered_ = 0;
  std::array<std::uint8_t, kDigestSize> out{};
  // Eight state words of four bytes each, most significant byte first.
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      out[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * k));
    }
  }
  return out;
}

}  // namespace lumaret
