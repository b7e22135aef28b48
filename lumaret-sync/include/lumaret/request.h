#pragma once
// What the caller of an install hands over besides the profile, the game folder, the mod id,
// the manifest and the download URL. The engine only reads it; the caller keeps it alive for
// the whole install and may set `cancel` from any thread while it runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaret/error.h"

namespace lumaret {

// Largest piece that the download and the staging handle between two looks at `cancel`.
inline constexpr std::uint64_t kCancelCheckChunk = 1048576;

struct InstallRequest {
  // Hosts that the download URL may name; the game library passes its two download hosts.
  std::vector<std::string> allowed_hosts;
  // Files of other mods that the install may take over: a conflict is approved by a pair with a
  // matching path (folded form) and exactly the same owner id.
  std::vector<OwnedPath> approved_takeovers;
  // Unmanaged local files that the install may overwrite, matched in folded form. Absent: such
  // files are not examined at all. Empty: nothing is approved.
  std::optional<std::vector<std::string>> approved_overwrites;
  // Set by the caller (from false to true) to stop the install; read by the download and the
  // staging threads before each chunk.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Called by the download threads after each chunk written, with (bytes done, bytes total); it
  // may run on several threads at once and values may arrive out of order. May be empty.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;

  [[nodiscard]] bool cancelled() const {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  }
  void report_progress(std::uint64_t done, std::uint64_t total) const {
    if (progress) progress(done, total);
  }
};

}  // namespace lumaret
