#pragma once
// What the fuzz targets share: a check that stops the run with a message when a property fails
// (libFuzzer then keeps the input as a crash), and the cutting of one input into several parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.h"

namespace bv::fuzz {

// Stops the run when `ok` is false; `what` and `detail` are shown escaped on one line.
inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  bv::diag("fuzz check failed: {}: {}", what, detail);
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first `count - 1` occurrences of `separator` (missing parts are empty).
inline std::vector<std::string_view> split(std::string_view input, size_t count,
                                           char separator = '\n') {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  parts.push_back(input);
  while (parts.size() < count) parts.emplace_back();
  return parts;
}

}  // namespace bv::fuzz
