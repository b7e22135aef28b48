/*
 * Builds what the install tests serve from a download host, and reads back what an install left
 * behind. The release archives are joined into one shelf, and every manifest's offsets are moved
 * onto it. The same manifests then predict the Range headers that an install should send. The
 * walkers read the game folder without the .lumaret tree, and the record check compares each
 * stored record against the file on disk.
 */
#include "game_folder_testutil.h"

#include <algorithm>

#include "lumaret/paths.h"
#include "lumaret/records.h"
#include "peers_testutil.h"

namespace lumaret::test {

namespace stdfs = std::filesystem;

Shelf shelve(const std::vector<Release>& releases) {
  Shelf shelf;
  std::vector<std::uint64_t> bases;
  for (const auto& r : releases) {
    // Each release's base is the combined size before its archive is added: archives of 100 and 50
    // bytes get bases 0 and 100.
    bases.push_back(shelf.archive.size());
    shelf.archive += r.archive;
  }
  for (std::size_t i = 0; i < releases.size(); ++i) {
    Manifest m = releases[i].manifest;
    for (Entry& e : m.entries) {
      // Only entries with compressed bytes move; an entry whose csize is 0 keeps the offset it
      // had.
      if (e.csize != 0) e.offset += bases[i];
    }
    // Every manifest reports the size of the whole combined archive, not the size of its own
    // archive.
    m.archive_size = shelf.archive.size();
    shelf.manifests.push_back(std::move(m));
  }
  return shelf;
}

std::vector<std::string> expected_ranges(const Manifest& manifest,
                                         const std::vector<std::size_t>& fetched) {
  std::vector<const Entry*> entries;
  for (std::size_t i : fetched) {
    // Entries without compressed bytes are never fetched, so they add no range.
    if (manifest.entries[i].csize != 0) entries.push_back(&manifest.entries[i]);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const Entry* e : entries) {
    // Entries are visited in offset order; one that starts within kRangeMergeGap of the current
    // end joins that range. max keeps the end from moving back.
    if (!ranges.empty() && e->offset <= ranges.back().second + kRangeMergeGap) {
      ranges.back().second = std::max(ranges.back().second, e->offset + e->csize);
    } else {
      ranges.emplace_back(e->offset, e->offset + e->csize);
    }
  }
  std::vector<std::string> out;
  for (const auto& [start, end] : ranges) {
    // HTTP byte ranges end inclusively, so [100, 250) becomes "bytes=100-249".
    out.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  }
  // The headers are sorted as strings, so "bytes=1000-1999" comes before "bytes=200-299".
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

template <class F>
void walk_game(const stdfs::path& root, F&& visit) {
  // A missing game folder reads as empty instead of making the iterator throw.
  if (!stdfs::exists(root)) return;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".lumaret") {
      // Only the top-level .lumaret entry matches, and the walk skips its whole subtree.
      it.disable_recursion_pending();
      continue;
    }
    visit(rel, *it);
  }
}

}  // namespace

std::map<std::string, std::string> game_files(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  walk_game(root, [&](const std::string& rel, const stdfs::directory_entry& e) {
    if (e.is_regular_file()) out[rel] = read_file(e.path());
  });
  return out;
}

std::set<std::string> game_folders(const stdfs::path& root) {
  std::set<std::string> out;
  walk_game(root, [&](const std::string& rel, const stdfs::directory_entry& e) {
    if (e.is_directory()) out.insert(rel);
  });
  return out;
}

std::string records_disagree(const stdfs::path& root) {
  const stdfs::path mods = root / ".lumaret" / "mods";
  // Without a mods folder there are no records, so nothing disagrees.
  if (!stdfs::exists(mods)) return {};
  for (const auto& e : stdfs::directory_iterator(mods)) {
    if (e.path().extension() != ".json") continue;
    auto state = read_json_file<State>(e.path());
    // A failed read and an empty result both count as unreadable.
    if (!state || !*state) return e.path().filename().string() + " cannot be read";
    for (const Rec& rec : (*state)->files) {
      const std::string where = e.path().filename().string() + ": " + rec.path;
      if (!file_unchanged(root, rec)) return where + " is missing or changed";
      // The size and time check alone can pass a file whose bytes changed, so the content hash is
      // compared as well.
      if (sha256_hex_of(read_file(join_game_path(root, rec.path))) != rec.sha256) {
        return where + " has other content";
      }
    }
  }
  return {};
}

std::map<std::string, std::string> release_files(const std::vector<FileSpec>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) out[f.path] = f.content;
  return out;
}

}  // namespace lumaret::test
