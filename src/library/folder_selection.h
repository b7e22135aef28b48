#pragma once
// Choosing a simulator's game folder. Only the first simulator's folder is chosen by hand; for
// the second the folder in use is detected again and reported.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "library/library.h"
#include "platform/folder_picker.h"

namespace bv::library {

inline constexpr std::string_view kPickerTitle = "Select the Brivano Velta installation folder";
inline constexpr std::string_view kWaitForOperationText =
    "Wait for the current operation before changing game folders.";

// First simulator: asks `picker` (no lock is held while it is shown), validates the folder,
// keeps it apart from the second simulator's folder, stores it in game-folders.json and makes it
// the root, dropping the first simulator's finished jobs; none when the user cancelled. Refused
// while any job runs. Second simulator: detection, then the folder in use.
[[nodiscard]] Result<std::optional<std::filesystem::path>> select_game_folder(
    Library& library, Simulator simulator, const platform::FolderPicker& picker)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

}  // namespace bv::library
