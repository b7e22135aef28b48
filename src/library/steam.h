#pragma once
// Where Steam installed the simulators: the Steam libraries listed in each Steam installation's
// "steamapps/libraryfolders.vdf", and the install folder named by a game's
// "steamapps/appmanifest_<app id>.acf". Both files are Valve's key-value text, read here by a
// small strict reader; a file that is missing or damaged contributes nothing and is never an
// error.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace bv::library {

// Compiled-in facts about the simulators' Steam releases.
struct SteamSettings {
  std::string bv_app_id;          // decimal digits
  std::string bv_install_folder;  // folder name below "steamapps/common"
  std::string evo_app_id;         // decimal digits
};

// One key of a key-value document with its string value or its nested keys.
struct KeyValue {
  std::string key;
  std::variant<std::string, std::vector<KeyValue>> value;
};

// Reads a key-value document: a sequence of "key" "value" and "key" { ... } pairs, keys and
// values quoted, with the escapes \\ \" \n \t \r, separated by blanks, tabs and line breaks.
// Anything else (a bare word, a comment, an unknown escape, an unclosed brace or quote, nesting
// deeper than 32 levels of braces) fails.
[[nodiscard]] Result<std::vector<KeyValue>> parse_key_values(std::string_view text);

// The Steam library folders listed by `steam_root`'s libraryfolders.vdf, in the file's order:
// the "path" of each entry, or in the file's older form the value of each entry whose key is a
// number ("1" "/path"); only absolute paths count. Nothing for a missing or damaged file.
[[nodiscard]] std::vector<std::filesystem::path> listed_libraries(
    const std::filesystem::path& steam_root);

// The "installdir" of `library`'s app manifest of `app_id`, when that manifest exists, can be
// read and names a single folder (not ".", "..", nor anything with "/").
[[nodiscard]] std::optional<std::string> app_install_dir(const std::filesystem::path& library,
                                                         std::string_view app_id);

// Every library of every Steam installation among `steam_roots`: the listed libraries of each
// root in turn, then the roots themselves; each folder once.
[[nodiscard]] std::vector<std::filesystem::path> steam_libraries(
    std::span<const std::filesystem::path> steam_roots);

// The folders to try for the first simulator's installation, in order: its default folder below
// each Steam root, then, for every listed library that holds its app manifest, that manifest's
// install folder.
[[nodiscard]] std::vector<std::filesystem::path> bv_install_candidates(
    std::span<const std::filesystem::path> steam_roots, const SteamSettings& settings);

}  // namespace bv::library
