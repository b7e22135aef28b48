#include "lumaret/records.h"

#include <cerrno>

#include "fs.h"
#include "lumaret/paths.h"
#include "lumaret/validate.h"

namespace lumaret {

namespace {

template <class T, class Parse>
IoResult<std::optional<T>> load(const std::filesystem::path& path, Parse parse) {
  auto text = fs::read_file_droppable(path, kMaxRecordFileSize);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<T>{};
    return fail_io(fs::io_error_at(path, text.error()));
  }
  auto record = parse(text->view(), [&](std::size_t n) { text->drop_before(n); });
  if (!record) return fail_io(IoError::with_message(IoKind::InvalidData, record.error().text));
  return std::optional<T>(std::move(*record));
}

// Every byte of a text takes at most six characters in a record ("\\u001f"), every number at
// most twenty digits. A bound on a record's text that is within the cap spares writing the
// text to measure it.
std::uint64_t text_bound(std::size_t size) { return 6 * size + 3; }
std::uint64_t text_bound(std::string_view s) { return text_bound(s.size()); }
// More than one record can take beyond its texts: keys, punctuation and numbers.
constexpr std::uint64_t kRecordOverhead = 200;

std::uint64_t recs_bound(const std::vector<Rec>& recs) {
  std::uint64_t n = 2;
  for (const Rec& r : recs) n += kRecordOverhead + text_bound(r.path) + text_bound(r.sha256.size());
  return n;
}
std::uint64_t texts_bound(const std::vector<std::string>& texts) {
  std::uint64_t n = 2;
  for (const std::string& s : texts) n += text_bound(s) + 1;
  return n;
}
std::uint64_t state_bound(const State& s) {
  return kRecordOverhead + text_bound(s.file_id) + text_bound(s.release_id) +
         text_bound(s.version) + texts_bound(s.roots) + recs_bound(s.files) +
         texts_bound(s.displaced);
}

using TextWriter = std::function<void(const TextSink&)>;

// Whether the text that `write` gives is within the cap: its bound first, else its length.
bool fits_record(std::uint64_t bound, const TextWriter& write) {
  if (bound <= kMaxRecordFileSize) return true;
  std::uint64_t size = 0;
  write([&](std::string_view piece) {
    size += piece.size();
    return size <= kMaxRecordFileSize;
  });
  return size <= kMaxRecordFileSize;
}

// Writes the record text that `write` gives to `path` atomically, in pieces. What is written
// must read back: a record that `fits` says is past the reader's cap is refused (EFBIG) before
// the file is touched.
IoResult<void> store(const std::filesystem::path& path, bool fits, const TextWriter& write,
                     fs::DirSync dir_sync) {
  if (!fits) return fail_io(IoError::from_os(EFBIG));
  auto write_file = [&](fs::File& file) {
    std::error_code ec;
    write([&](std::string_view piece) {
      ec = file.write_all(piece);
      if (ec) return false;
      // A record of many megabytes goes to the disk while the rest of it is written, so that
      // the flush after it has little left to wait for.
      file.start_write_back();
      return true;
    });
    return ec;
  };
  if (auto ec = fs::write_file_atomic_with(path, write_file, dir_sync)) {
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

bool manifest_fits_record(const Manifest& manifest) {
  std::uint64_t bound = write_manifest(manifest_head(manifest)).size();
  for (const Entry& e : manifest.entries) {
    bound += kRecordOverhead + text_bound(e.path) + text_bound(e.sha256.size());
  }
  return fits_record(bound, [&](const TextSink& sink) { write_manifest(manifest, sink); });
}

bool state_fits_record(const State& state) {
  return fits_record(state_bound(state), [&](const TextSink& sink) { write_state(state, sink); });
}

bool commit_fits_record(const Commit& commit) {
  std::uint64_t bound = kRecordOverhead + recs_bound(commit.deletes) + state_bound(commit.state);
  for (const Rename& r : commit.renames) bound += text_bound(r.stage) + text_bound(r.path) + 3;
  for (const OwnedPath& t : commit.takeovers) {
    bound += text_bound(t.path) + text_bound(t.owner) + 3;
  }
  return fits_record(bound, [&](const TextSink& sink) { write_commit(commit, sink); });
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, const State& state) {
  return store(
      path, state_fits_record(state), [&](const TextSink& sink) { write_state(state, sink); },
      fs::DirSync::Yes);
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, const Manifest& manifest) {
  // job.json only has to be complete when it is read; a power cut that loses it makes the next
  // install start the job again.
  return store(
      path, manifest_fits_record(manifest),
      [&](const TextSink& sink) { write_manifest(manifest, sink); }, fs::DirSync::No);
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, const Commit& commit) {
  return store(
      path, commit_fits_record(commit), [&](const TextSink& sink) { write_commit(commit, sink); },
      fs::DirSync::Yes);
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
