/*
 * Maps each simulator to and from its wire word through the JSON enum's word table, and expands a
 * stored game root into the folders it covers, each paired with an engine profile.
 */
#include "library/simulator.h"

#include <cstddef>

namespace bv::library {

std::string_view wire_value(Simulator simulator) {
  // The cast relies on the enumerators being declared in the same order as the words array.
  return json::Enum<Simulator>::words[static_cast<std::size_t>(simulator)];
}

std::optional<Simulator> parse_simulator(std::string_view text) {
  for (Simulator s : kSimulators) {
    if (wire_value(s) == text) return s;
  }
  return std::nullopt;
}

std::vector<TargetPair> target_pairs(Simulator simulator, const std::filesystem::path& root) {
  if (simulator == Simulator::bv) return {{root, &lumaret::BV_PROFILE}};
  std::vector<TargetPair> pairs{{root, &lumaret::EVO_PROFILE}};
  if (root.has_relative_path()) {
    pairs.push_back({root.parent_path(), &lumaret::EVO_SAVED_GAMES_PROFILE});
  }
  return pairs;
}

}  // namespace bv::library
