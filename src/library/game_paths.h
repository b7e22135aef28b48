#pragma once
// Checks that keep the library away from links inside game folders and from paths that could
// leave one, before anything is handed to the sync engine.
//
// A stored game folder is held in canonical form: the final path that the file system gives for
// it, so that no component is a link, ".", or "..". A folder passes only while it still exists
// and is still its own canonical form; a folder that was moved, renamed (in letter case too) or
// replaced by a link has to be chosen again.
//
// None of these takes a library lock or writes anything; they only read the file system.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "library/simulator.h"
#include "lumaret/profiles.h"

namespace bv::library {

inline constexpr std::string_view kFolderMovedText =
    "The game folder moved or is unavailable. Select it again.";
inline constexpr std::string_view kInvalidRelativePathText = "Invalid game-relative path.";
inline constexpr std::string_view kLinksNotSupportedPrefix =
    "Links and junctions are not supported: ";
inline constexpr std::string_view kInvalidInstalledPathText = "Invalid installed file path.";
inline constexpr std::string_view kPathNotAllowedText =
    "Installed path is not allowed for this game.";
inline constexpr std::string_view kInvalidModIdText = "Invalid mod id.";
inline constexpr std::string_view kStateInTwoFoldersText =
    "This mod has install state in more than one game folder.";

// Success when `path` names an existing directory (links followed) whose canonical path equals
// `path` component by component (bytes exact, letter case included; repeated or trailing "/"
// and "." components do not count as components). A missing folder, a non-directory, or a
// different canonical form gives kFolderMovedText; a failed canonicalisation its system text.
[[nodiscard]] Result<void> check_game_folder(const std::filesystem::path& path);

// `relative` is a "/"-separated path below `root`: every piece non-empty, neither "." nor "..",
// without ":", "\" or NUL, else kInvalidRelativePathText (before the disk is touched). Then every
// prefix from root/p1 down to the whole path is examined without following it: the first one
// that does not exist ends the check with success; a link gives "Links and junctions are not
// supported: " with `relative` as passed; a failure to examine gives its system text.
[[nodiscard]] Result<void> check_no_links(const std::filesystem::path& root,
                                          std::string_view relative);
// The same check for a caller that has just checked the path's first `checked_pieces` pieces
// with check_no_links: the whole path is still validated, but only the prefixes below those
// pieces are examined on disk.
[[nodiscard]] Result<void> check_no_links(const std::filesystem::path& root,
                                          std::string_view relative, std::size_t checked_pieces);

// check_no_links for `relative` and, when it is a directory, for everything below it, entry by
// entry in listing order. Entries are examined under their own names; a name that is not valid
// UTF-8 shows with replacement characters in the message.
[[nodiscard]] Result<void> check_no_links_tree(const std::filesystem::path& root,
                                               std::string_view relative);

// The checks before an uninstall or an install review act on a mod's recorded files: the engine's
// status query must succeed (its checks of the id and the records); nothing under ".lumaret" is a
// link; every "path" of the state file's "files" and of the job manifest's "entries" is a string
// (else kInvalidInstalledPathText), reaches no link, and passes `allows` in lower case (else
// kPathNotAllowedText). Missing record files pass.
[[nodiscard]] Result<void> check_installed_paths(const std::filesystem::path& root,
                                                 lumaret::PathRule allows, std::string_view mod_id);

// The one target folder of a simulator's stored root that holds install state of the mod (a
// state file or a job manifest), searched in target-pair order; none when no folder holds any.
// Errors: kInvalidModIdText; the folder and link checks; the engine's status errors;
// kStateInTwoFoldersText.
[[nodiscard]] Result<std::optional<TargetPair>> locate_mod_state(Simulator simulator,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view mod_id);

}  // namespace bv::library
