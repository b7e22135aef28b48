#pragma once
// What a download reads of the head of an answer to its range request: the Content-Range value
// it checks. The head comes from the host, line by line, and is read here alone so that it can
// be tested apart from the transfer.
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace lumaret {

// The header value as the check sees it: visible ASCII and tabs only, else absent.
inline std::optional<std::string> header_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return std::string(value);
}

// The first Content-Range of the latest answer head; a status line starts a new head (an
// interim 1xx answer may come before the final one).
struct RangeHead {
  std::optional<std::string> content_range;
  bool content_range_seen = false;

  // One header line as the HTTP client hands it, line break included. True for the empty line
  // that ends a head.
  bool line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      content_range.reset();
      content_range_seen = false;
      return false;
    }
    if (line.empty()) return true;
    if (!content_range_seen && bv::ascii_starts_with_ignoring_case(line, "content-range:")) {
      content_range_seen = true;
      std::string_view value = line.substr(14);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      content_range = header_text(value);
    }
    return false;
  }

  // A final answer is taken only when it is 206 with exactly the expected range.
  [[nodiscard]] bool accepts(long status, std::string_view expected_range) const {
    return status == 206 && content_range == expected_range;
  }
};

}  // namespace lumaret
