#include "lumaret/records.h"

#include <cerrno>

#include "fs.h"
#include "lumaret/paths.h"
#include "lumaret/validate.h"

namespace lumaret {

namespace {

template <class T, class Parse>
IoResult<std::optional<T>> load(const std::filesystem::path& path, Parse parse) {
  auto bytes = fs::read_file(path, kMaxRecordFileSize);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<T>{};
    return fail_io(fs::io_error_at(path, bytes.error()));
  }
  auto record = parse(*bytes);
  if (!record) return fail_io(IoError::with_message(IoKind::InvalidData, record.error().text));
  return std::optional<T>(std::move(*record));
}

IoResult<void> store(const std::filesystem::path& path, std::string_view json,
                     fs::DirSync dir_sync) {
  // What is written must read back: a record past the reader's cap is refused before the file
  // is touched.
  if (json.size() > kMaxRecordFileSize) return fail_io(IoError::from_os(EFBIG));
  if (auto ec = fs::write_file_atomic(path, json, dir_sync)) {
    return fail_io(fs::io_error_at(fs::temp_path_for(path), ec));
  }
  return {};
}

}  // namespace

template <>
IoResult<std::optional<State>> read_json_file<State>(const std::filesystem::path& path) {
  return load<State>(path, parse_state);
}

template <>
IoResult<std::optional<Manifest>> read_json_file<Manifest>(const std::filesystem::path& path) {
  return load<Manifest>(path, parse_manifest);
}

template <>
IoResult<std::optional<Commit>> read_json_file<Commit>(const std::filesystem::path& path) {
  return load<Commit>(path, parse_commit);
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, const State& state) {
  return write_state_text_atomic(path, write_state(state));
}

IoResult<void> write_state_text_atomic(const std::filesystem::path& path,
                                       std::string_view state_text) {
  return store(path, state_text, fs::DirSync::Yes);
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, const Manifest& manifest) {
  // job.json only has to be complete when it is read; a power cut that loses it makes the next
  // install start the job again.
  return store(path, write_manifest(manifest), fs::DirSync::No);
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, const Commit& commit) {
  return store(path, write_commit(commit), fs::DirSync::Yes);
}

std::filesystem::path state_path(const std::filesystem::path& root, std::string_view mod_id) {
  std::string name(mod_id);
  name += ".json";
  return root / ".lumaret" / "mods" / name;
}

std::filesystem::path job_manifest_path(const std::filesystem::path& job_dir) {
  return job_dir / "job.json";
}

std::filesystem::path commit_path(const std::filesystem::path& job_dir) {
  return job_dir / "commit.json";
}

Result<void> validate_state(const std::optional<GameProfile>& profile, const State& state) {
  if (state.files.size() > kMaxEntries || state.roots.size() > kMaxEntries ||
      state.displaced.size() > kMaxEntries) {
    return fail(Error::bad_manifest("state too large"));
  }
  auto check = [&](std::string_view path) -> Result<void> {
    return profile ? check_game_path(*profile, path) : check_relative_path(path);
  };
  for (const auto& root : state.roots) {
    if (auto r = check(root); !r) return r;
  }
  for (const auto& rec : state.files) {
    if (auto r = check(rec.path); !r) return r;
  }
  for (const auto& path : state.displaced) {
    if (auto r = check(path); !r) return r;
  }
  return {};
}

Result<std::optional<State>> read_state(const GameProfile& profile,
                                        const std::filesystem::path& root,
                                        std::string_view mod_id) {
  std::string rel = ".lumaret/mods/";
  rel += mod_id;
  rel += ".json";
  if (auto resolved = resolve_game_path(root, rel); !resolved) {
    return fail(Error::io(resolved.error()));
  }
  auto loaded = read_json_file<State>(state_path(root, mod_id));
  if (!loaded) return fail(Error::io(loaded.error()));
  if (!*loaded) return std::optional<State>{};
  const State& state = **loaded;
  if (auto r = validate_state(profile, state); !r) return fail(r.error());
  if (is_evo_profile(profile)) {
    std::vector<std::string_view> extra(state.roots.begin(), state.roots.end());
    std::vector<std::string_view> files;
    files.reserve(state.files.size() + state.displaced.size());
    for (const auto& rec : state.files) files.push_back(rec.path);
    for (const auto& path : state.displaced) files.push_back(path);
    if (auto r = check_evo_sidecars(profile, extra, files); !r) return fail(r.error());
  }
  return std::move(*loaded);
}

}  // namespace lumaret
