#include "library/listing.h"

#include <cerrno>
#include <limits>
#include <variant>

#include "base/file.h"
#include "json/json.h"
#include "library/game_paths.h"
#include "lumaret/records.h"
#include "lumaret/status.h"
#include "platform/game_files.h"

namespace bv::library {

namespace fs = std::filesystem;

namespace {

// A record file for the display fields only: anything that cannot be read or parsed is null.
json::Value read_display_json(const fs::path& path) {
  auto text = read_file_capped(path, lumaret::kMaxRecordFileSize);
  if (!text) return json::Value::null();
  auto value = json::parse(*text);
  return value ? std::move(*value) : json::Value::null();
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// The sum of the non-negative integer sizes of the state's files, held at the largest value
// instead of wrapping around.
std::uint64_t size_of_files(const json::Value& state) {
  const json::Value* files = state.find("files");
  if (!files || !files->is_array()) return 0;
  std::uint64_t total = 0;
  for (const json::Value& file : files->as_array()) {
    const json::Value* size = file.find("size");
    if (!size) continue;
    auto n = size->as_u64();
    if (!n) continue;
    total = *n > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + *n;
  }
  return total;
}

// Fills the status fields; false for a mod that is not installed.
bool apply_status(const lumaret::ModStatus& status, InstalledMod& mod) {
  namespace k = lumaret::mod_status_kind;
  return std::visit(
      [&mod](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, k::NotInstalled>) {
          return false;
        } else if constexpr (std::is_same_v<S, k::Interrupted>) {
          mod.status = "interrupted";
          mod.file_id = s.file_id;
          mod.target_file_id = s.target_file_id;
          return true;
        } else {
          mod.status = std::is_same_v<S, k::Installed> ? "installed"
                       : std::is_same_v<S, k::Damaged> ? "damaged"
                                                       : "missing";
          mod.file_id = s.file_id;
          mod.version = s.version;
          return true;
        }
      },
      status);
}

Result<void> scan_folder(Simulator simulator, const fs::path& folder,
                         std::vector<InstalledMod>& out) {
  if (auto r = check_game_folder(folder); !r) return r;
  if (auto r = check_no_links(folder, ".lumaret/mods"); !r) return r;
  if (auto r = check_no_links(folder, ".lumaret/jobs"); !r) return r;
  auto ids = lumaret::list_mods(folder);
  if (!ids) return fail(ids.error().text());
  for (const std::string& id : *ids) {
    if (auto r = check_no_links(folder, ".lumaret/mods/" + id + ".json"); !r) return r;
    if (auto r = check_no_links(folder, ".lumaret/jobs/" + id + "/job.json"); !r) return r;
    auto status = lumaret::mod_status(folder, id);
    if (!status) return fail(status.error().text());
    InstalledMod mod;
    mod.simulator = simulator;
    mod.mod_id = id;
    if (!apply_status(*status, mod)) continue;
    const fs::path state_file = lumaret::state_path(folder, id);
    const json::Value state = read_display_json(state_file);
    const json::Value job =
        read_display_json(lumaret::job_manifest_path(folder / ".lumaret/jobs" / id));
    mod.release_id = string_member(job, "releaseId");
    if (!mod.release_id) mod.release_id = string_member(state, "releaseId");
    mod.size_bytes = size_of_files(state);
    if (auto modified = platform::modified_millis(state_file)) mod.installed_at = *modified;
    out.push_back(std::move(mod));
  }
  return {};
}

}  // namespace

LibraryListing list_library(Library& library) {
  LibraryListing listing;
  auto detected = detect_game_folders(library);
  {
    MutexLock lock(library.roots_mutex);
    listing.roots = library.roots;
  }
  if (!detected) {
    listing.error = detected.error().text;
  } else {
    for (const auto& [simulator, root] : listing.roots) {
      Result<void> scanned;
      for (const TargetPair& pair : target_pairs(simulator, root)) {
        if (!platform::is_directory(pair.folder)) continue;
        scanned = scan_folder(simulator, pair.folder, listing.installed);
        if (!scanned) break;
      }
      if (!scanned) {
        listing.error = scanned.error().text;
        listing.installed.clear();
        break;
      }
    }
  }
  MutexLock lock(library.jobs_mutex);
  for (const auto& [key, job] : library.jobs) listing.jobs.push_back(job);
  return listing;
}

Result<std::string> listing_json(const LibraryListing& listing) {
  auto roots = roots_json(listing.roots);
  if (!roots) return roots;
  std::string out = R"({"automaticRoots":true,"evoExternalLiveries":true,"roots":)";
  out += *roots;
  out += R"(,"installed":)";
  json::write_to(out, listing.installed);
  out += R"(,"jobs":)";
  json::write_to(out, listing.jobs);
  out += R"(,"error":)";
  json::write_to(out, listing.error);
  out += '}';
  return out;
}

}  // namespace bv::library
