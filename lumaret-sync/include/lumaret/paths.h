#pragma once
// Rules for the names that reach the engine from outside (mod ids, game-relative paths), the
// folded form in which game paths are compared, and the link-safe operations that turn a
// game-relative path into a file-system path.
//
// The Windows name rules (reserved device names, trailing dots and blanks, forbidden
// characters, "\") are pure text rules and hold unchanged on every platform, so a manifest that
// passes here passes everywhere.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lumaret/error.h"
#include "lumaret/profiles.h"

namespace lumaret {

inline constexpr size_t kMaxModIdLength = 128;
inline constexpr size_t kMaxGamePathLength = 512;

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_". Compared byte for byte elsewhere.
[[nodiscard]] bool is_valid_mod_id(std::string_view id);
// BadManifest "bad mod id {id}".
[[nodiscard]] Result<void> check_mod_id(std::string_view id);

// BadManifest "not a relative / path: {path}" or "invalid path component: {path}".
[[nodiscard]] Result<void> check_relative_path(std::string_view path);

// check_relative_path, then nothing at or below ".lumaret" and the profile's rule:
// BadManifest "path not allowed for this game: {path}" (path as passed in).
[[nodiscard]] Result<void> check_game_path(const GameProfile& profile, std::string_view path);
// check_game_path that also gives the path's folded form when it passes.
[[nodiscard]] Result<std::string> check_game_path_folded(const GameProfile& profile,
                                                         std::string_view path);

// check_game_path_folded without a copy: the folded form is `path` itself when folding leaves it
// unchanged, else it is written to `buffer` and the view is of `buffer`.
[[nodiscard]] Result<std::string_view> check_game_path_view(const GameProfile& profile,
                                                            std::string_view path,
                                                            std::string& buffer);

// The folded form of a game path: Unicode default lower-casing (full mappings, final sigma) in
// the root locale, never the process locale. Ill-formed UTF-8 becomes U+FFFD. Two game paths
// name the same file when their folded forms are byte-equal.
[[nodiscard]] std::string fold_path(std::string_view path);
// fold_path without a copy: `path` itself when folding leaves it unchanged (ASCII without
// upper-case letters), else the folded form written to `buffer`, viewed there.
[[nodiscard]] std::string_view fold_path_view(std::string_view path, std::string& buffer);

// Unicode default upper-casing in the root locale (full mappings).
[[nodiscard]] std::string upper_case(std::string_view text);

// True when the folded path `folded` equals the folded root or folder `folded_root`, or
// begins with it followed by "/".
[[nodiscard]] bool lies_under(std::string_view folded, std::string_view folded_root);

// The root with each "/"-separated component of `path` appended. No check, no file access.
[[nodiscard]] std::filesystem::path join_game_path(const std::filesystem::path& root,
                                                   std::string_view path);

// The joined path, after refusing a symbolic link anywhere below the root on the path's way
// (lstat) and checking that the deepest existing part resolves (realpath) to the same place
// under the canonical root. A link gives PermissionDenied "{path} passes through a link inside
// the game folder". A missing part ends the walk (a part below a plain file counts as missing).
[[nodiscard]] IoResult<std::filesystem::path> resolve_game_path(const std::filesystem::path& root,
                                                                std::string_view path);

// The refusal of a game path that passes through a link: PermissionDenied "{path} passes
// through a link inside the game folder".
[[nodiscard]] IoError link_error(std::string_view path);

// Whether every "/"-separated component of `path` is a plain name: none empty, "." or "..".
[[nodiscard]] bool has_plain_names(std::string_view path);

// join_game_path as one string: the root's text, a "/" unless it ends in one, and `path`. Equal to
// join_game_path(root, path).native() for a path without a leading "/".
[[nodiscard]] std::string game_path_text(const std::filesystem::path& root, std::string_view path);

// Hash of text for containers keyed by std::string that are searched with a std::string_view,
// without making a string for each search (use with std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// resolve_game_path for many paths below one root, with the same answers: the root is checked
// once, a folder that a walk found to be a real folder (no link) is not walked again, and
// nothing is looked for below a folder that a walk found missing. Use one resolver for one step
// of an operation; a folder that the step itself removes or makes is walked again only by a new
// resolver, unless the step tells it (add_folder). Not thread-safe.
class GamePathResolver {
 public:
  explicit GamePathResolver(std::filesystem::path root) : root_(std::move(root)) {}
  // `exists`, when given, tells whether the whole path is there: its last part's own metadata
  // was read.
  [[nodiscard]] IoResult<std::filesystem::path> resolve(std::string_view path,
                                                        bool* exists = nullptr);
  // Takes the game-relative `folder` as proven: the caller has just made it (make_dir) or found
  // it to be a folder and no link, below folders that a resolve proved.
  void add_folder(std::string_view folder) {
    proven_.emplace(folder);
    if (auto it = absent_.find(folder); it != absent_.end()) absent_.erase(it);
  }

 private:
  std::filesystem::path root_;
  bool root_checked_ = false;
  // Game-relative folders, spelled as asked, proven to be folders and not links.
  std::unordered_set<std::string, TextHash, std::equal_to<>> proven_;
  // Game-relative folders, spelled as asked, that a walk found missing (or a file).
  std::unordered_set<std::string, TextHash, std::equal_to<>> absent_;
};

// The file system's final, absolute form of a path (realpath).
[[nodiscard]] IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The job folder "<root>/.lumaret/jobs/<id>" after link checks of the mod's state file, its
// temporary name and everything inside the job folder. Nothing is created. `id` has passed the
// mod-id rule.
[[nodiscard]] IoResult<std::filesystem::path> open_job_dir(const std::filesystem::path& root,
                                                           std::string_view id);

// Refuses a link at any depth inside `dir` (PermissionDenied "link in sync job directory"); a
// missing folder passes.
[[nodiscard]] IoResult<void> check_job_dir_links(const std::filesystem::path& dir);

// Deletes one file without following a link; a file that does not exist counts as deleted.
[[nodiscard]] IoResult<void> remove_file_if_present(const std::filesystem::path& file);

}  // namespace lumaret
