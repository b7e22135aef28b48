#include "lumaret/status.h"

#include <algorithm>
#include <cerrno>

#include "fs.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"

namespace lumaret {

namespace {

// Listing failures that mean the folder could not be opened at all: such a source gives no ids.
bool is_open_failure(const std::error_code& ec) {
  switch (ec.value()) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
      return ec.category() == std::generic_category();
    default:
      return false;
  }
}

}  // namespace

std::string_view mod_status_name(const ModStatus& status) {
  static constexpr std::string_view kNames[] = {"NotInstalled", "Installed", "Damaged", "Missing",
                                                "Interrupted"};
  return kNames[status.index()];
}

IoResult<std::vector<std::string>> list_mods(const std::filesystem::path& root) {
  return StatusScan(root).list_mods();
}

IoResult<ModStatus> mod_status(const std::filesystem::path& root, std::string_view mod_id) {
  return StatusScan(root).status(mod_id);
}

// Adds the ids of one source folder: names ending in `ending` whose rest is a valid mod id.
IoResult<void> StatusScan::collect_ids(std::string_view rel, std::string_view ending,
                                       std::vector<std::string>& ids, bool* exists) {
  auto dir = resolver_.resolve(rel, exists);
  if (!dir) return fail_io(dir.error());
  auto entries = fs::file_ops().list_dir(*dir);
  if (!entries) {
    if (is_open_failure(entries.error())) return {};
    return fail_io(IoError::from_error_code(entries.error()));
  }
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.ends_with(ending)) continue;
    name.remove_suffix(ending.size());
    if (is_valid_mod_id(name)) ids.emplace_back(name);
  }
  return {};
}

IoResult<std::vector<std::string>> StatusScan::list_mods() {
  std::vector<std::string> ids;
  if (auto r = collect_ids(".lumaret/mods", ".json", ids, nullptr); !r) {
    return fail_io(r.error());
  }
  bool jobs_there = false;
  if (auto r = collect_ids(".lumaret/jobs", "", ids, &jobs_there); !r) return fail_io(r.error());
  jobs_absent_ = !jobs_there;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

IoResult<ModStatus> StatusScan::status(std::string_view mod_id, ModRecords* records) {
  if (auto r = check_mod_id(mod_id); !r)
    return fail_io(r.error().to_io_error(IoKind::InvalidInput));

  std::string id(mod_id);
  auto state_file = resolver_.resolve(".lumaret/mods/" + id + ".json");
  if (!state_file) return fail_io(state_file.error());
  // Without a jobs folder nothing below it can be a link or hold a manifest.
  bool job_there = false;
  std::filesystem::path job_path;
  if (!jobs_absent_) {
    auto job_file = resolver_.resolve(".lumaret/jobs/" + id + "/job.json", &job_there);
    if (!job_file) return fail_io(job_file.error());
    job_path = std::move(*job_file);
  }

  auto loaded = read_json_file<State>(*state_file);
  if (!loaded) return fail_io(loaded.error());
  std::optional<State> state = std::move(*loaded);
  if (state) {
    if (auto r = validate_state(std::nullopt, *state); !r) {
      return fail_io(r.error().to_io_error(IoKind::InvalidData));
    }
  }

  // A job manifest that cannot be read or parsed is no job: the installed condition shows.
  std::optional<Manifest> job;
  bool job_unreadable = false;
  if (job_there) {
    auto read = read_json_file<Manifest>(job_path);
    if (read) {
      job = std::move(*read);
    } else {
      job_unreadable = true;
    }
  }
  std::optional<ModStatus> out;
  if (job) {
    mod_status_kind::Interrupted interrupted;
    if (state) interrupted.file_id = state->file_id;
    interrupted.target_file_id = job->file_id;
    out = ModStatus(std::move(interrupted));
  } else if (!state) {
    out = ModStatus(mod_status_kind::NotInstalled{});
  } else {
    // Present: resolved safely and its own metadata read (the walk's last lstat).
    auto present = [this](std::string_view path) {
      bool there = false;
      return resolver_.resolve(path, &there) && there;
    };
    std::size_t total = 0;
    std::size_t found = 0;
    if (!state->roots.empty()) {
      for (const auto& r : state->roots) {
        ++total;
        if (present(r)) ++found;
      }
    } else {
      for (const auto& rec : state->files) {
        ++total;
        if (present(rec.path)) ++found;
      }
    }
    if (!state->displaced.empty() || (found != 0 && found != total)) {
      out = ModStatus(mod_status_kind::Damaged{state->file_id, state->version});
    } else if (found == total) {
      out = ModStatus(mod_status_kind::Installed{state->file_id, state->version});
    } else {
      out = ModStatus(mod_status_kind::Missing{state->file_id, state->version});
    }
  }
  if (records) *records = ModRecords{std::move(state), std::move(job), job_unreadable};
  return std::move(*out);
}

}  // namespace lumaret
