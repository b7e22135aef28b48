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

// Adds the ids of one source folder: names ending in `ending` whose rest is a valid mod id.
IoResult<void> collect_ids(const std::filesystem::path& root, std::string_view rel,
                           std::string_view ending, std::vector<std::string>& ids) {
  auto dir = resolve_game_path(root, rel);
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

// A path of the state counts as present when it resolves safely under the root and its own
// metadata can be read; why it cannot is not reported.
bool present(const std::filesystem::path& root, std::string_view path) {
  auto resolved = resolve_game_path(root, path);
  if (!resolved) return false;
  return fs::file_ops().lstat(*resolved).has_value();
}

}  // namespace

std::string_view mod_status_name(const ModStatus& status) {
  static constexpr std::string_view kNames[] = {"NotInstalled", "Installed", "Damaged", "Missing",
                                                "Interrupted"};
  return kNames[status.index()];
}

IoResult<std::vector<std::string>> list_mods(const std::filesystem::path& root) {
  std::vector<std::string> ids;
  if (auto r = collect_ids(root, ".lumaret/mods", ".json", ids); !r) return fail_io(r.error());
  if (auto r = collect_ids(root, ".lumaret/jobs", "", ids); !r) return fail_io(r.error());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

IoResult<ModStatus> mod_status(const std::filesystem::path& root, std::string_view mod_id) {
  if (auto r = check_mod_id(mod_id); !r)
    return fail_io(r.error().to_io_error(IoKind::InvalidInput));

  std::string id(mod_id);
  const std::string state_rel = ".lumaret/mods/" + id + ".json";
  const std::string job_rel = ".lumaret/jobs/" + id + "/job.json";
  auto state_file = resolve_game_path(root, state_rel);
  if (!state_file) return fail_io(state_file.error());
  auto job_file = resolve_game_path(root, job_rel);
  if (!job_file) return fail_io(job_file.error());

  auto loaded = read_json_file<State>(*state_file);
  if (!loaded) return fail_io(loaded.error());
  const std::optional<State>& state = *loaded;
  if (state) {
    if (auto r = validate_state(std::nullopt, *state); !r) {
      return fail_io(r.error().to_io_error(IoKind::InvalidData));
    }
  }

  // A job manifest that cannot be read or parsed is no job: the installed condition shows.
  if (auto job = read_json_file<Manifest>(*job_file); job && *job) {
    mod_status_kind::Interrupted out;
    if (state) out.file_id = state->file_id;
    out.target_file_id = (*job)->file_id;
    return ModStatus(std::move(out));
  }
  if (!state) return ModStatus(mod_status_kind::NotInstalled{});

  std::size_t total = 0;
  std::size_t found = 0;
  if (!state->roots.empty()) {
    for (const auto& r : state->roots) {
      ++total;
      if (present(root, r)) ++found;
    }
  } else {
    for (const auto& rec : state->files) {
      ++total;
      if (present(root, rec.path)) ++found;
    }
  }
  if (!state->displaced.empty() || (found != 0 && found != total)) {
    return ModStatus(mod_status_kind::Damaged{state->file_id, state->version});
  }
  if (found == total) return ModStatus(mod_status_kind::Installed{state->file_id, state->version});
  return ModStatus(mod_status_kind::Missing{state->file_id, state->version});
}

}  // namespace lumaret
