#include "library/simulator.h"

#include <cstddef>

namespace bv::library {

std::string_view wire_value(Simulator simulator) {
  return json::Enum<Simulator>::words[static_cast<std::size_t>(simulator)];
}

std::optional<Simulator> parse_simulator(std::string_view text) {
  for (Simulator s : kSimulators) {
    if (wire_value(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace bv::library
