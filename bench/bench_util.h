#pragma once
// Test data shared by the engine's benchmarks, so that they measure the same kind of content.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace bench {

// Deterministic incompressible bytes.
inline std::string random_block(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return out;
}

// Text-like data that deflates to about a third of its size.
inline std::string text_block(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"brake ",  "gear ", "tyre ", "lap ",    "grip ",  "apex ",
                                "sector ", "pit ",  "\n",    "12.345 ", "0.871 ", "camber "};
  std::mt19937 gen(seed);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    out += words[gen() % 12];
    if (gen() % 4 == 0) out += std::to_string(gen() % 100000);
  }
  out.resize(n);
  return out;
}

}  // namespace bench
