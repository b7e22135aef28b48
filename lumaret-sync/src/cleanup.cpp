#include "lumaret/cleanup.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "fs.h"
#include "lumaret/paths.h"

namespace lumaret {

bool is_texture_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return bv::ascii_equal_ignoring_case(ext, "texture") ||
         bv::ascii_equal_ignoring_case(ext, "texturemips");
}

namespace {

enum class Livery : std::uint8_t { Check, Clean };

// One walk for the clean-up and for its check beforehand, so that the check refuses exactly
// what the clean-up would fail on (a folder or texture name that cannot be resolved, a listing
// that fails), short of the deletions themselves.
Result<void> walk_livery_folder(const std::filesystem::path& root, std::string_view livery_folder,
                                Livery mode) {
  auto& ops = fs::file_ops();
  auto folder = resolve_game_path(root, livery_folder);
  if (!folder) return fail(Error::io(folder.error()));
  auto entries = ops.list_dir(*folder);
  if (!entries) {
    if (entries.error() == std::errc::no_such_file_or_directory) return {};
    return fail(Error::io(IoError::from_error_code(entries.error())));
  }
  for (const auto& e : *entries) {
    // A name that is no text (Linux names are raw bytes) is skipped.
    if (!bv::utf8_valid(e.name) || !is_texture_name(e.name)) continue;
    std::string rel(livery_folder);
    rel += '/';
    rel += e.name;
    if (auto r = check_relative_path(rel); !r) return r;
    auto file = resolve_game_path(root, rel);
    if (!file) return fail(Error::io(file.error()));
    if (mode == Livery::Check) continue;
    // Only a regular file goes: a folder or a link that merely has a texture name stays.
    auto st = ops.lstat(*file);
    if (!st) {
      if (st.error() == std::errc::no_such_file_or_directory) continue;
      return fail(Error::io(IoError::from_error_code(st.error())));
    }
    if (!st->is_regular()) continue;
    if (auto gone = remove_file_if_present(*file); !gone) return fail(Error::io(gone.error()));
  }
  return {};
}

}  // namespace

Result<void> clean_livery_folder(const std::filesystem::path& root,
                                 std::string_view livery_folder) {
  return walk_livery_folder(root, livery_folder, Livery::Clean);
}

Result<void> check_livery_folder(const std::filesystem::path& root,
                                 std::string_view livery_folder) {
  return walk_livery_folder(root, livery_folder, Livery::Check);
}

void prune_empty_parents(const std::filesystem::path& root, std::string_view deleted_file,
                         std::span<const std::string> prune_roots) {
  if (prune_roots.empty()) return;
  std::vector<std::string> folded;
  folded.reserve(prune_roots.size());
  for (const auto& r : prune_roots) folded.push_back(fold_path(r));

  auto& ops = fs::file_ops();
  std::string_view current = deleted_file;
  for (;;) {
    const auto slash = current.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string_view parent = current.substr(0, slash);
    const std::string folded_parent = fold_path(parent);
    const bool inside = std::any_of(folded.begin(), folded.end(), [&](const std::string& r) {
      return lies_under(folded_parent, r);
    });
    if (!inside) return;
    auto dir = resolve_game_path(root, parent);
    if (!dir) return;
    auto st = ops.lstat(*dir);
    if (!st || st->is_link() || !st->is_directory()) return;
    if (ops.remove_empty_dir(*dir)) return;
    current = parent;
  }
}

IoResult<void> remove_dir_tree(const std::filesystem::path& dir) {
  if (auto ec = fs::remove_tree(dir)) return fail_io(IoError::from_error_code(ec));
  return {};
}

}  // namespace lumaret
