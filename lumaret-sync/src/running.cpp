#include "lumaret/running.h"

namespace lumaret {

std::optional<std::vector<ProcessNames>> snapshot_processes() { return std::nullopt; }

bool any_process_running(std::span<const std::string_view> names) {
  return any_process_running(names, snapshot_processes);
}

bool any_process_running(std::span<const std::string_view>, const ProcessSnapshot&) {
  return false;
}

bool game_running(const GameProfile& profile) { return any_process_running(profile.processes); }

}  // namespace lumaret
