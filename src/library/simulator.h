#pragma once
// The two simulators the program serves. Every game folder, install job and update result says
// which one it belongs to. The wire values are exact and case-sensitive.
#include <array>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace bv::library {

// The enumerators follow the order of the wire words below.
enum class Simulator { bv, bv_evo };

inline constexpr std::array<Simulator, 2> kSimulators = {Simulator::bv, Simulator::bv_evo};

// "BV" or "BV_EVO".
[[nodiscard]] std::string_view wire_value(Simulator simulator);
// The simulator whose wire value is exactly `text`; none for anything else ("bv", "EVO", "BV ").
[[nodiscard]] std::optional<Simulator> parse_simulator(std::string_view text);

}  // namespace bv::library

template <>
struct bv::json::Enum<bv::library::Simulator> {
  static constexpr std::array<std::string_view, 2> words = {"BV", "BV_EVO"};
};
