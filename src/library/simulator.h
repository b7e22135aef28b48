#pragma once
// The two simulators the program serves. Every game folder, install job and update result says
// which one it belongs to. The wire values are exact and case-sensitive.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "lumaret/profiles.h"

namespace bv::library {

// The enumerators follow the order of the wire words below.
enum class Simulator { bv, bv_evo };

inline constexpr std::array<Simulator, 2> kSimulators = {Simulator::bv, Simulator::bv_evo};

// "BV" or "BV_EVO".
[[nodiscard]] std::string_view wire_value(Simulator simulator);
// The simulator whose wire value is exactly `text`; none for anything else ("bv", "EVO", "BV ").
[[nodiscard]] std::optional<Simulator> parse_simulator(std::string_view text);

// One folder that mods of a simulator are installed into, with the engine's profile for it
// (which paths may be written there, which executables mean that the game runs). The profiles
// are the engine's constants, referred to, never copied.
struct TargetPair {
  std::filesystem::path folder;
  const lumaret::GameProfile* profile = nullptr;
};

// The folders of a stored game folder `root`, in the order in which they are scanned and
// searched: the first simulator's root alone; the second simulator's mods folder, then the folder
// above it (its Saved Games folder) when the root has one.
[[nodiscard]] std::vector<TargetPair> target_pairs(Simulator simulator,
                                                   const std::filesystem::path& root);

}  // namespace bv::library

template <>
struct bv::json::Enum<bv::library::Simulator> {
  static constexpr std::array<std::string_view, 2> words = {"BV", "BV_EVO"};
};
