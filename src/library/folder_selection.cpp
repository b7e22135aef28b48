#include "library/folder_selection.h"

#include <string>

#include "base/utf8.h"
#include "library/game_paths.h"

namespace bv::library {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> select_game_folder(Library& library, Simulator simulator,
                                                   const platform::FolderPicker& picker) {
  if (simulator == Simulator::bv_evo) {
    if (auto r = detect_game_folders(library); !r) return std::unexpected(r.error());
    auto folder = game_folder(library, Simulator::bv_evo);
    if (!folder) return std::unexpected(folder.error());
    return std::optional<fs::path>(std::move(*folder));
  }

  auto answer = picker(std::string(kPickerTitle));
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::optional<fs::path>();
  auto picked = platform::local_path_from_uri(**answer);
  if (!picked) return std::unexpected(picked.error());
  auto chosen = validate_bv_folder(*picked);
  if (!chosen) return std::unexpected(chosen.error());
  // Neither game-folders.json nor the listing could name it.
  if (!utf8_valid(chosen->native()))
    return fail(std::string(kNonUtf8FolderText), ErrorCode::invalid_input);
  if (auto r = check_no_links_tree(*chosen, ".lumaret"); !r) return std::unexpected(r.error());
  // Kept apart from the second simulator's folder as it would be detected; before that game's
  // first start it has none, and the check against the roots below is the one that counts.
  if (auto saved = saved_games_folder(library)) {
    auto evo = validate_evo_folder(*saved, Roots{});
    if (!evo) return std::unexpected(evo.error());
    if (auto r = check_separate_folders(Roots{{Simulator::bv_evo, *evo}}, Simulator::bv, *chosen);
        !r) {
      return std::unexpected(r.error());
    }
  }

  MutexLock roots_lock(library.roots_mutex);
  MutexLock jobs_lock(library.jobs_mutex);
  for (const auto& [key, job] : library.jobs) {
    if (job.running) return fail(std::string(kWaitForOperationText), ErrorCode::busy);
  }
  if (auto r = check_separate_folders(library.roots, Simulator::bv, *chosen); !r) {
    return std::unexpected(r.error());
  }
  // The file first: when it cannot be written, the roots stay as they were.
  if (auto r = store_game_folders(library, *chosen); !r) return std::unexpected(r.error());
  library.roots[Simulator::bv] = *chosen;
  std::erase_if(library.jobs, [](const auto& entry) { return entry.first.first == Simulator::bv; });
  return std::optional<fs::path>(std::move(*chosen));
}

}  // namespace bv::library
