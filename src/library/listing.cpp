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

// The sum of the sizes of the state's files, held at the largest value instead of wrapping
// around.
std::uint64_t size_of_files(const lumaret::State& state) {
  std::uint64_t total = 0;
  for (const lumaret::Rec& file : state.files) {
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + file.size;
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

// The release, size and install time of a mod, from its records.
InstalledMod display_fields(const fs::path& folder, const std::string& id,
                            const lumaret::ModRecords& records) {
  InstalledMod mod;
  if (records.job) {
    mod.release_id = records.job->release_id;
  } else if (records.job_unreadable) {
    // Not a job manifest to the engine, but perhaps JSON with a release id all the same.
    const json::Value job =
        read_display_json(lumaret::job_manifest_path(folder / ".lumaret/jobs" / id));
    mod.release_id = string_member(job, "releaseId");
  }
  if (records.state) {
    if (!mod.release_id) mod.release_id = records.state->release_id;
    mod.size_bytes = size_of_files(*records.state);
    if (records.state_modified && records.state_modified->sec >= 0) {
      mod.installed_at = static_cast<std::uint64_t>(records.state_modified->sec) * 1000u +
                         static_cast<std::uint64_t>(records.state_modified->nsec) / 1000000u;
    }
  }
  return mod;
}

Result<void> scan_folder(Library& library, Simulator simulator, const fs::path& folder,
                         std::vector<InstalledMod>& out) {
  if (auto r = check_game_folder(folder); !r) return r;
  if (auto r = check_no_links(folder, ".lumaret/mods"); !r) return r;
  if (auto r = check_no_links(folder, ".lumaret/jobs"); !r) return r;
  // One scan for the folder: its records are read once, for the status and the display fields.
  BorrowedRecordCache cache(library, folder);
  lumaret::StatusScan scan(folder, cache.get());
  auto ids = scan.list_mods();
  if (!ids) return std::unexpected(ids.error().to_bv_error());
  // The display fields are taken from each mod's records as they are read.
  std::vector<InstalledMod> shown(ids->size());
  const auto statuses = scan.statuses(*ids, [&](std::size_t at, lumaret::ModRecords& records) {
    shown[at] = display_fields(folder, (*ids)[at], records);
  });
  for (std::size_t at = 0; at < ids->size(); ++at) {
    const std::string& id = (*ids)[at];
    const auto& status = statuses[at];
    if (!status) {
      // The scan refuses a link on the way to the mod's records as it reads them: that refusal
      // (or a failure to examine the way) is told in the library's words. The two folders above
      // were examined just now: only what lies below them is examined here.
      if (auto r = check_no_links(folder, ".lumaret/mods/" + id + ".json", 2); !r) return r;
      if (auto r = check_no_links(folder, ".lumaret/jobs/" + id + "/job.json", 2); !r) return r;
      return std::unexpected(status.error().to_bv_error());
    }
    InstalledMod mod = std::move(shown[at]);
    mod.simulator = simulator;
    mod.mod_id = id;
    if (!apply_status(*status, mod)) continue;
    out.push_back(std::move(mod));
  }
  return {};
}

}  // namespace

LibraryListing list_library(Library& library) {
  LibraryListing listing;
  // The jobs are taken before the folders are read: a job seen complete has already removed its
  // job folder, so the scan below cannot show its mod as interrupted.
  {
    MutexLock lock(library.jobs_mutex);
    for (const auto& [key, job] : library.jobs) listing.jobs.push_back(job);
  }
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
        scanned = scan_folder(library, simulator, pair.folder, listing.installed);
        if (!scanned) break;
      }
      if (!scanned) {
        listing.error = scanned.error().text;
        listing.installed.clear();
        break;
      }
    }
  }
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
