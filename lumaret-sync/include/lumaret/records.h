#pragma once
// The engine's records under ".lumaret" in each game folder: the install state of every mod
// ("mods/<id>.json"), and per running install a job folder ("jobs/<id>/") with the job's
// manifest ("job.json") and, once the outcome is decided, its commit ("commit.json").
//
// Records are read and written by the same rules as the manifest: compact JSON, keys in
// declaration order, undeclared keys ignored on reading, repeated and missing keys refused, the
// array form accepted. Every record file is replaced atomically, so a reader (which takes no
// lock) sees the old or the new file, complete, never a torn one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/profiles.h"

namespace lumaret {

// One installed file, as recorded when it was installed.
struct Rec {
  std::string path;    // game-relative, "/"-separated, as the manifest spelled it
  uint64_t size = 0;   // length in bytes when recorded
  Sha256Text sha256;   // 64 lower-case hex digits
  uint64_t mtime = 0;  // last modification, ns since 1970-01-01 UTC (0 before 1970, saturated)

  friend bool operator==(const Rec&, const Rec&) = default;
};

// The install state of one mod (".lumaret/mods/<id>.json").
struct State {
  std::string file_id;
  std::string release_id;
  std::string version;
  std::vector<std::string> roots;
  std::vector<Rec> files;  // every file that the mod installed and still owns
  // Files this mod installed that another mod's install has since taken over. Optional on
  // reading (absent means empty), always written, as the last key.
  std::vector<std::string> displaced;

  friend bool operator==(const State&, const State&) = default;
};

// A file to move into place: its name in the job's "stage" folder (the entry's index in
// decimal) and its game-relative target path. JSON: a pair ["<stage>", "<path>"].
struct Rename {
  std::string stage;
  std::string path;

  friend bool operator==(const Rename&, const Rename&) = default;
};

// The decided outcome of one install (".lumaret/jobs/<id>/commit.json").
struct Commit {
  std::vector<Rename> renames;
  std::vector<Rec> deletes;  // obsolete files, deleted only while still unchanged
  State state;               // the mod's new install state
  // Files taken over from other mods: (game path, owner mod id), JSON pairs [path, owner].
  // Optional on reading (absent means empty).
  std::vector<OwnedPath> takeovers;

  friend bool operator==(const Commit&, const Commit&) = default;
};

// Readers of record bytes; the error text is the reader's text with its position
// ("missing field `files` at line 1 column 57").
[[nodiscard]] bv::Result<State> parse_state(std::string_view json, const TextForget& forget = {});
[[nodiscard]] bv::Result<Commit> parse_commit(std::string_view json, const TextForget& forget = {});
// Compact JSON, every field in declaration order (optional ones included). Cannot fail.
[[nodiscard]] std::string write_state(const State& state);
[[nodiscard]] std::string write_commit(const Commit& commit);
// The same texts in pieces of about a mebibyte, in order, so that a large record's text is never
// held whole.
void write_state(const State& state, const TextSink& sink);
void write_commit(const Commit& commit, const TextSink& sink);

// Largest record file that is read into memory. A state or manifest at its count limits
// (100000 files, roots and displaced paths of up to 512 bytes) stays well below it.
inline constexpr uint64_t kMaxRecordFileSize = 256ull << 20;

// Loads one record file: the record, none when the file does not exist, or a file-system error.
// Content that is not a valid record is an InvalidData error whose text is the reader's text.
// The loaders check nothing beyond the reading rules. Implemented for State, Manifest (the job
// manifest, read with parse_manifest) and Commit.
template <class T>
[[nodiscard]] IoResult<std::optional<T>> read_json_file(const std::filesystem::path& path);

template <>
IoResult<std::optional<State>> read_json_file<State>(const std::filesystem::path& path);
template <>
IoResult<std::optional<Manifest>> read_json_file<Manifest>(const std::filesystem::path& path);
template <>
IoResult<std::optional<Commit>> read_json_file<Commit>(const std::filesystem::path& path);

// Replaces the record file at `path` atomically, writing the text in pieces: missing parent
// folders are created, the JSON goes to "<name>.json.tmp" (emptied if it exists; a link there is
// refused, never followed), is flushed and renamed over the file. States and commits also flush
// the folder after the rename, so that a finished commit survives a power cut. A failure leaves
// the old file as it was. A record longer than kMaxRecordFileSize, which the reader would
// refuse, fails with EFBIG before anything is written.
// `path` must have a parent folder (every record lies below ".lumaret").
[[nodiscard]] IoResult<void> write_json_atomic(const std::filesystem::path& path,
                                               const State& state);
// The manifest is written in pieces, never held whole as text.
[[nodiscard]] IoResult<void> write_json_atomic(const std::filesystem::path& path,
                                               const Manifest& manifest);
// Whether the record's text (write_manifest, write_state, write_commit) is within
// kMaxRecordFileSize, found without holding the whole text.
[[nodiscard]] bool manifest_fits_record(const Manifest& manifest);
[[nodiscard]] bool state_fits_record(const State& state);
[[nodiscard]] bool commit_fits_record(const Commit& commit);
[[nodiscard]] IoResult<void> write_json_atomic(const std::filesystem::path& path,
                                               const Commit& commit);

// "<root>/.lumaret/mods/<id>.json" by plain joins.
[[nodiscard]] std::filesystem::path state_path(const std::filesystem::path& root,
                                               std::string_view mod_id);
// "<job>/job.json" and "<job>/commit.json".
[[nodiscard]] std::filesystem::path job_manifest_path(const std::filesystem::path& job_dir);
[[nodiscard]] std::filesystem::path commit_path(const std::filesystem::path& job_dir);

// The checks of a state before it is trusted: at most 100000 files, roots and displaced paths
// (BadManifest "state too large"); then every path (roots, files, displaced, each in order)
// with check_game_path for the profile, or with check_relative_path alone without one.
[[nodiscard]] Result<void> validate_state(const std::optional<GameProfile>& profile,
                                          const State& state);

// The mod's state for the profile: none when it has no state file. The state file's path is
// resolved link-safely first (a link on the way is Io); a read or parse failure is Io; then
// validate_state with the profile and, for EVO_PROFILE, the sidecar rule in its state form. The
// mod id has been checked by the caller.
[[nodiscard]] Result<std::optional<State>> read_state(const GameProfile& profile,
                                                      const std::filesystem::path& root,
                                                      std::string_view mod_id);

}  // namespace lumaret
