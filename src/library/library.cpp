#include "library/library.h"

#include <cerrno>

#include "base/ascii.h"
#include "base/diag.h"
#include "base/file.h"
#include "base/utf8.h"
#include "json/json.h"
#include "library/game_paths.h"
#include "lumaret/paths.h"
#include "platform/game_files.h"
#include "platform/steam.h"

namespace bv::library {

namespace fs = std::filesystem;

Result<Roots> parse_game_folders(std::string_view text) {
  auto folders = json::read<std::map<Simulator, std::string>>(text);
  if (!folders) return std::unexpected(folders.error());
  Roots roots;
  for (auto& [simulator, path] : *folders) roots.emplace(simulator, std::move(path));
  return roots;
}

Result<std::string> path_json(const fs::path& path) {
  if (!utf8_valid(path.native()))
    return fail(std::string(kInvalidUtf8PathText), ErrorCode::invalid_input);
  std::string out;
  json::write_string(out, path.native());
  return out;
}

Result<std::string> roots_json(const Roots& roots) {
  std::string out = "{";
  for (const auto& [simulator, path] : roots) {
    auto value = path_json(path);
    if (!value) return value;
    if (out.size() > 1) out += ',';
    json::write_string(out, wire_value(simulator));
    out += ':' + *value;
  }
  out += '}';
  return out;
}

Result<void> store_game_folders(const Library& library, const fs::path& bv_root) {
  auto text = roots_json(Roots{{Simulator::bv, bv_root}});
  if (!text) return std::unexpected(text.error());
  // A file kept behind a link (in the user's own folder of settings) is written where it lives.
  return write_file_atomic(library.config_path, *text, {.sync_parent = true, .follow_link = true});
}

Library::Library(fs::path config_path, Roots roots, SteamSettings steam)
    : config_path(std::move(config_path)), steam(std::move(steam)), roots(std::move(roots)) {}

Result<std::unique_ptr<Library>> Library::create(const fs::path& app_data_dir,
                                                 SteamSettings steam) {
  if (!app_data_dir.is_absolute()) {
    return fail("the application data folder is not an absolute path", ErrorCode::invalid_input);
  }
  fs::path config_path = app_data_dir / kGameFoldersFile;
  Roots roots;
  auto text = read_file_capped(config_path, kMaxGameFoldersBytes, {.follow_link = true});
  Result<Roots> parsed =
      text ? parse_game_folders(*text) : Result<Roots>(std::unexpected(text.error()));
  if (parsed) {
    roots = std::move(*parsed);
  } else if (parsed.error().code == ErrorCode::invalid_input) {
    // Damaged: not a regular file, a loop or too long a chain of links, too large, or not the
    // JSON object. The file only remembers a folder that detection or the user can give again,
    // so it is kept aside for a look (a link as the link) and the library starts without it. A
    // copy that cannot be kept aside never stops the start either: it stays where it is, unread.
    if (auto aside = move_aside(config_path, kDamagedSuffix)) {
      diag(
          "The list of game folders was damaged and was moved to {}; the game folders are "
          "detected anew: {}",
          aside->string(), parsed.error().text);
    } else {
      diag(
          "The list of game folders {} is damaged and could not be moved aside ({}); the game "
          "folders are detected anew: {}",
          config_path.string(), aside.error().text, parsed.error().text);
    }
  } else if (parsed.error().os_code == ENOENT) {
    // Never written, or a link to nothing: no folders remembered.
  } else if (auto kind = platform::entry_kind(config_path);
             kind && *kind == platform::EntryKind::link) {
    // A link the program cannot follow (into a folder it may not read, through a file, a name
    // too long) is the user's: it is left alone, and the folders are detected anew.
    diag(
        "The list of game folders {} cannot be read through its link; the game folders are "
        "detected anew: {}",
        config_path.string(), parsed.error().text);
  } else {
    return std::unexpected(parsed.error().context("Could not read " + config_path.string()));
  }
  roots.erase(Simulator::bv_evo);
  std::erase_if(roots, [](const auto& entry) { return !check_game_folder(entry.second); });
  return std::make_unique<Library>(std::move(config_path), std::move(roots), std::move(steam));
}

bool Library::is_busy() {
  MutexLock lock(jobs_mutex);
  for (const auto& [key, job] : jobs) {
    if (job.running) return true;
  }
  return false;
}

BorrowedRecordCache::BorrowedRecordCache(Library& library, fs::path folder)
    : library_(library), folder_(std::move(folder)) {
  MutexLock lock(library_.record_caches_mutex);
  auto found = library_.record_caches.find(folder_);
  if (found == library_.record_caches.end()) return;
  cache_ = std::move(found->second);
  library_.record_caches.erase(found);
}

BorrowedRecordCache::~BorrowedRecordCache() {
  MutexLock lock(library_.record_caches_mutex);
  library_.record_caches.insert_or_assign(std::move(folder_), std::move(cache_));
}

Result<fs::path> saved_games_folder(const Library& library) {
  const std::vector<fs::path> roots = platform::steam_root_candidates();
  auto folder = platform::saved_games_folder(steam_libraries(roots), library.steam.evo_app_id);
  if (!folder) return fail(std::string(kStartEvoOnceText), ErrorCode::not_found);
  return std::move(*folder);
}

std::string_view missing_root_text(Simulator simulator) {
  return simulator == Simulator::bv_evo ? kStartEvoOnceText : kChooseFolderFirstText;
}

Result<fs::path> validate_bv_folder(const fs::path& candidate) {
  if (!candidate.is_absolute() || !platform::is_regular_file(candidate / "bvs.exe") ||
      !platform::is_directory(candidate / "content")) {
    return fail(std::string(kSelectBvFolderText), ErrorCode::invalid_input);
  }
  return platform::canonical_path(candidate);
}

Result<fs::path> validate_evo_folder(const fs::path& saved_games, const Roots& roots) {
  if (auto r = platform::create_directories(saved_games); !r) return std::unexpected(r.error());
  auto folder = platform::canonical_path(saved_games);
  if (!folder) return folder;
  if (auto r = check_no_links(*folder, "BVE/mods"); !r) return std::unexpected(r.error());
  const fs::path candidate = *folder / "BVE/mods";
  if (auto r = check_separate_folders(roots, Simulator::bv_evo, candidate); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = platform::create_directories(candidate); !r) return std::unexpected(r.error());
  auto mods = platform::canonical_path(candidate);
  if (!mods) return mods;
  if (auto r = check_no_links_tree(*mods, ".lumaret"); !r) return std::unexpected(r.error());
  return mods;
}

namespace {

// The pieces of a folder as the separation rule compares them.
std::vector<std::string> separation_key(Simulator simulator, const fs::path& path) {
  fs::path p = path;
  if (simulator == Simulator::bv_evo && ascii_equal_ignoring_case(p.filename().native(), "mods")) {
    p = p.parent_path();
  }
  std::vector<std::string> pieces;
  for (const fs::path& piece : fs::path(lumaret::fold_path(p.native()))) {
    if (!piece.empty() && piece != ".") pieces.push_back(piece.native());
  }
  return pieces;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace

Result<void> check_separate_folders(const Roots& roots, Simulator simulator,
                                    const fs::path& candidate) {
  const auto key = separation_key(simulator, candidate);
  for (const auto& [other, path] : roots) {
    if (other == simulator) continue;
    const auto other_key = separation_key(other, path);
    if (starts_with(key, other_key) || starts_with(other_key, key)) {
      return fail(std::string(kSeparateFoldersText), ErrorCode::invalid_input);
    }
  }
  return {};
}

namespace {

// True when the folder can be a root; else it is reported once and skipped.
bool nameable(Library& library, const fs::path& folder) REQUIRES(library.roots_mutex) {
  if (utf8_valid(folder.native())) return true;
  if (library.skipped_folders.insert(folder).second) {
    diag("Skipped the game folder {}: its path is not valid UTF-8", folder.native());
  }
  return false;
}

}  // namespace

Result<void> detect_evo_folder(Library& library) {
  Roots& roots = library.roots;
  if (auto it = roots.find(Simulator::bv_evo); it != roots.end()) {
    if (check_game_folder(it->second)) return {};
    roots.erase(it);
  }
  // Until the game's first start there is no folder it would read mods from; installs for it
  // are refused meanwhile (missing_root_text), and the next call looks again.
  auto saved = saved_games_folder(library);
  if (!saved) return {};
  auto evo = validate_evo_folder(*saved, roots);
  if (!evo) return std::unexpected(evo.error());
  if (nameable(library, *evo)) roots[Simulator::bv_evo] = std::move(*evo);
  return {};
}

Result<void> detect_game_folders(Library& library) {
  MutexLock lock(library.roots_mutex);
  Roots& roots = library.roots;
  if (auto r = detect_evo_folder(library); !r) return r;
  if (!roots.contains(Simulator::bv)) {
    const std::vector<fs::path> steam_roots = platform::steam_root_candidates();
    std::optional<fs::path> found;
    for (const fs::path& candidate : bv_install_candidates(steam_roots, library.steam)) {
      if (auto valid = validate_bv_folder(candidate); valid && nameable(library, *valid)) {
        found = std::move(*valid);
        break;
      }
    }
    if (!found) return {};
    if (auto r = check_separate_folders(roots, Simulator::bv, *found); !r) return r;
    if (auto r = check_no_links_tree(*found, ".lumaret"); !r) return r;
    roots[Simulator::bv] = std::move(*found);
  }
  return {};
}

Result<fs::path> game_folder(Library& library, Simulator simulator) {
  fs::path root;
  {
    MutexLock lock(library.roots_mutex);
    auto it = library.roots.find(simulator);
    if (it == library.roots.end())
      return fail(std::string(missing_root_text(simulator)), ErrorCode::not_found);
    root = it->second;
  }
  if (auto r = check_game_folder(root); !r) return std::unexpected(r.error());
  if (auto r = check_no_links(root, ".lumaret"); !r) return std::unexpected(r.error());
  return root;
}

}  // namespace bv::library
