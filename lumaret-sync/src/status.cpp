#include "lumaret/status.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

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

// A piece of a game path that names an ordinary entry: neither empty nor "." nor "..".
bool ordinary_piece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != "..";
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

StatusScan::StatusScan(std::filesystem::path root) : root_(std::move(root)) {}

IoResult<StatusScan::Resolved> StatusScan::resolve(std::string_view path) {
  // The walk of resolve_game_path: an lstat of every prefix below the root, none a link, up to
  // the first that is missing. With only ordinary pieces and no link on the way, the deepest
  // existing part is the canonical root joined with the same pieces, so its containment holds
  // once the root has a canonical form. Anything else (a link, another error, an odd piece) goes
  // to resolve_game_path itself, which gives the answer and the error text.
  auto general = [&]() -> IoResult<Resolved> {
    auto resolved = resolve_game_path(root_, path);
    if (!resolved) return fail_io(resolved.error());
    struct stat st;
    const int err = ::lstat(resolved->c_str(), &st) == 0 ? 0 : errno;
    return Resolved{std::move(resolved->native()), err};
  };
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    if (!ordinary_piece(path.substr(at, slash == std::string_view::npos ? slash : slash - at))) {
      return general();
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (!root_canonical_) {
    root_canonical_ = canonical_path(root_).has_value();
    // join_game_path's form: the root, a separator unless it ends in one, the pieces.
    joined_root_ = root_.native();
    if (!joined_root_.empty() && joined_root_.back() != '/') joined_root_ += '/';
  }
  if (!*root_canonical_) return general();
  Resolved out{joined_root_ + std::string(path), 0};
  for (std::size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
    const bool last = slash == std::string_view::npos;
    const std::string_view prefix = last ? path : path.substr(0, slash);
    if (!last && absent_.contains(prefix)) {
      out.missing = ENOENT;
      return out;
    }
    if (last || !proven_.contains(prefix)) {
      // The prefix's own path: the joined path, cut short after the prefix for a moment.
      const std::size_t end = joined_root_.size() + prefix.size();
      if (!last) out.path[end] = '\0';
      struct stat st;
      const int err = ::lstat(out.path.c_str(), &st) == 0 ? 0 : errno;
      if (!last) out.path[end] = '/';
      if (err != 0) {
        if (err != ENOENT && err != ENOTDIR) return general();
        if (!last && err == ENOENT) absent_.emplace(prefix);
        out.missing = err;
        return out;
      }
      if (S_ISLNK(st.st_mode)) return general();
      if (!last && S_ISDIR(st.st_mode)) proven_.emplace(prefix);
    }
    if (last) return out;
  }
}

// Adds the ids of one source folder: names ending in `ending` whose rest is a valid mod id.
IoResult<void> StatusScan::collect_ids(std::string_view rel, std::string_view ending,
                                       std::vector<std::string>& ids) {
  auto dir = resolve(rel);
  if (!dir) return fail_io(dir.error());
  auto entries = fs::file_ops().list_dir(std::filesystem::path(std::move(dir->path)));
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
  if (auto r = collect_ids(".lumaret/mods", ".json", ids); !r) return fail_io(r.error());
  if (auto r = collect_ids(".lumaret/jobs", "", ids); !r) return fail_io(r.error());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

IoResult<ModStatus> StatusScan::status(std::string_view mod_id, ModRecords* records) {
  if (auto r = check_mod_id(mod_id); !r)
    return fail_io(r.error().to_io_error(IoKind::InvalidInput));

  std::string id(mod_id);
  auto state_file = resolve(".lumaret/mods/" + id + ".json");
  if (!state_file) return fail_io(state_file.error());
  auto job_file = resolve(".lumaret/jobs/" + id + "/job.json");
  if (!job_file) return fail_io(job_file.error());

  // A record that the walk found missing reads as missing: it is not opened again to learn so.
  std::optional<State> state;
  if (state_file->missing != ENOENT) {
    auto loaded = read_json_file<State>(std::filesystem::path(std::move(state_file->path)));
    if (!loaded) return fail_io(loaded.error());
    state = std::move(*loaded);
  }
  if (state) {
    if (auto r = validate_state(std::nullopt, *state); !r) {
      return fail_io(r.error().to_io_error(IoKind::InvalidData));
    }
  }

  // A job manifest that cannot be read or parsed is no job: the installed condition shows.
  std::optional<Manifest> job;
  bool job_unreadable = false;
  if (job_file->missing != ENOENT) {
    auto read = read_json_file<Manifest>(std::filesystem::path(std::move(job_file->path)));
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
      auto resolved = resolve(path);
      return resolved && resolved->missing == 0;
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
