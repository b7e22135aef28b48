#pragma once
// Removal of what the engine no longer needs in a game folder: the texture files of an external
// livery folder, the folders that a deleted file leaves empty (never above the mod's roots), and
// a job folder with everything in it. None of these takes a lock: callers hold the mod's
// operation lock and the commit lock.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "lumaret/error.h"

namespace lumaret {

// Whether a file name is a livery texture by name: its extension (the text after its last ".",
// none when the only "." is the first character) is "texture" or "texturemips", ASCII case
// ignored.
[[nodiscard]] bool is_texture_name(std::string_view name);

// Deletes the regular files directly inside the livery folder (game-relative) whose names are
// texture names. Folders and links are left alone, nothing is searched below the folder, and a
// missing folder is success. Errors: Io for resolving, listing or deleting; the relative-path
// rule's BadManifest for a texture name that breaks it.
[[nodiscard]] Result<void> clean_livery_folder(const std::filesystem::path& root,
                                               std::string_view livery_folder);

// What clean_livery_folder would fail on, found without deleting anything: the same errors for
// the folder and for every texture name in it (a link named like a texture is refused by the
// link rule, as the clean-up refuses it).
[[nodiscard]] Result<void> check_livery_folder(const std::filesystem::path& root,
                                               std::string_view livery_folder);

// After `deleted_file` (game-relative) was deleted, removes its parent folders while they are
// empty, lie under one of `prune_roots` (folded comparison; a prune root itself may go, never a
// folder above it) and are no link. Stops silently at the first folder that cannot be resolved,
// examined or removed; never fails. Nothing is done without prune roots.
void prune_empty_parents(const std::filesystem::path& root, std::string_view deleted_file,
                         std::span<const std::string> prune_roots);

// Removes a folder and everything in it without following links; a folder that does not exist
// is success. Applied to a mod's job folder, which the caller has checked with open_job_dir.
[[nodiscard]] IoResult<void> remove_dir_tree(const std::filesystem::path& dir);

}  // namespace lumaret
