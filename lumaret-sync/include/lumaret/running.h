#pragma once
// Running-game detection. Each call takes a fresh snapshot of the processes and caches nothing;
// whatever prevents the test counts as "not running" (no error is ever reported).
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaret/profiles.h"

namespace lumaret {

// The file names under which one running process may be known: the base name of its
// executable and the base name of its first argument (Wine and Proton put a Windows path there,
// so both "/" and "\" separate). Either may be empty when it cannot be read.
struct ProcessNames {
  std::string exe;
  std::string argv0;
};

// Takes a snapshot of the running processes; none when no snapshot can be taken.
using ProcessSnapshot = std::function<std::optional<std::vector<ProcessNames>>()>;

// The operating system's snapshot (on Linux a scan of /proc).
[[nodiscard]] std::optional<std::vector<ProcessNames>> snapshot_processes();

// True when a running process has one of `names` (same length, ASCII letters compared without
// regard to case, other bytes identical). An empty list is false without any snapshot.
[[nodiscard]] bool any_process_running(std::span<const std::string_view> names);
[[nodiscard]] bool any_process_running(std::span<const std::string_view> names,
                                       const ProcessSnapshot& snapshot);

// True when one of the profile's processes runs.
[[nodiscard]] bool game_running(const GameProfile& profile);

}  // namespace lumaret
