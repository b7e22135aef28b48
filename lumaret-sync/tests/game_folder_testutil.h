#pragma once
// Helpers for the install, uninstall and crash tests: several releases served from one archive,
// and views of a game folder that tests compare.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lumaret/manifest.h"
#include "lumaret/plan.h"
#include "release_testutil.h"

namespace lumaret::test {

// Releases laid one after another in one archive, so that one download host serves all of them.
// Each manifest's offsets and archive size are those of the combined archive.
struct Shelf {
  std::string archive;
  std::vector<Manifest> manifests;
};
Shelf shelve(const std::vector<Release>& releases);

// The Range headers that an install of `manifest` sends when it fetches the entries `fetched`
// (indexes): the entries' byte ranges in archive order, neighbours at most the merge gap apart
// sharing one request. Sorted, as RangeServer::ranges() gives them.
std::vector<std::string> expected_ranges(const Manifest& manifest,
                                         const std::vector<std::size_t>& fetched);

// Files below the game folder, outside ".lumaret": relative path -> content.
std::map<std::string, std::string> game_files(const std::filesystem::path& root);
// Folders below the game folder, outside ".lumaret".
std::set<std::string> game_folders(const std::filesystem::path& root);

// Empty when every record of every state file under the game folder agrees with the disk (the
// file is there, unchanged by size and time, with the recorded SHA-256); else what disagrees.
std::string records_disagree(const std::filesystem::path& root);

// The files a release puts into a game folder: path -> content.
std::map<std::string, std::string> release_files(const std::vector<FileSpec>& files);

}  // namespace lumaret::test
