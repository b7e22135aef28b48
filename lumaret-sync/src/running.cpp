/*
 * Tells whether any process in a list of names is running, comparing each snapshot entry's
 * executable name and first argument against the names without regard to ASCII case.
 */
#include "lumaret/running.h"

#include "base/ascii.h"

namespace lumaret {
namespace {

bool matches(std::string_view name, std::span<const std::string_view> names) {
  // An empty name never matches, so a process with an unreadable link or cmdline is judged by its
  // other name only.
  if (name.empty()) return false;
  for (std::string_view n : names) {
    if (bv::ascii_equal_ignoring_case(name, n)) return true;
  }
  return false;
}

}  // namespace

bool any_process_running(std::span<const std::string_view> names) {
  return any_process_running(names, snapshot_processes);
}

bool any_process_running(std::span<const std::string_view> names, const ProcessSnapshot& snapshot) {
  if (names.empty()) return false;
  std::optional<std::vector<ProcessNames>> processes = snapshot();
  // A failed snapshot counts as nothing running.
  if (!processes) return false;
  for (const ProcessNames& p : *processes) {
    if (matches(p.exe, names) || matches(p.argv0, names)) return true;
  }
  return false;
}

bool game_running(const GameProfile& profile) { return any_process_running(profile.processes); }

}  // namespace lumaret
