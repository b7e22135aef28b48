#pragma once
// The uninstall: removes one mod from one game folder. It first settles the folder (a pending
// commit is completed, the job folder dropped), then deletes every file that the mod's state
// records (whatever their content now) and the texture files of its external livery folders,
// removes the folders this leaves empty inside the mod's roots, and deletes the state file last,
// so that a repeated uninstall takes up wherever an interrupted one stopped.
#include <filesystem>
#include <string_view>

#include "lumaret/error.h"
#include "lumaret/profiles.h"

namespace lumaret {

// Errors: BadManifest "bad mod id {}", Busy, GameRunning, the error of a pending commit that
// cannot complete, the state's read or check errors, Io. A mod without state file and job
// folder is success.
[[nodiscard]] Result<void> uninstall(const GameProfile& profile, const std::filesystem::path& root,
                                     std::string_view mod_id);

}  // namespace lumaret
