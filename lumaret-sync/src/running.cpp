#include "lumaret/running.h"

namespace lumaret {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool matches(std::string_view name, std::span<const std::string_view> names) {
  if (name.empty()) return false;
  for (std::string_view n : names) {
    if (ascii_iequals(name, n)) return true;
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
  if (!processes) return false;
  for (const ProcessNames& p : *processes) {
    if (matches(p.exe, names) || matches(p.argv0, names)) return true;
  }
  return false;
}

bool game_running(const GameProfile& profile) { return any_process_running(profile.processes); }

}  // namespace lumaret
