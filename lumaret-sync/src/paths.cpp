#include "lumaret/paths.h"

namespace lumaret {

bool is_valid_mod_id(std::string_view) { return false; }
Result<void> check_mod_id(std::string_view id) {
  return fail(Error::bad_manifest("bad mod id " + std::string(id)));
}
Result<void> check_relative_path(std::string_view) { return {}; }
Result<void> check_game_path(const GameProfile&, std::string_view) { return {}; }
std::string fold_path(std::string_view path) { return std::string(path); }
std::string upper_case(std::string_view text) { return std::string(text); }
bool lies_under(std::string_view folded, std::string_view root) {
  return folded.starts_with(root) && (folded.size() == root.size() || folded[root.size()] == '/');
}
std::filesystem::path join_game_path(const std::filesystem::path& root, std::string_view) {
  return root;
}
IoResult<std::filesystem::path> resolve_game_path(const std::filesystem::path& root,
                                                  std::string_view) {
  return root;
}
IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) { return path; }
IoResult<std::filesystem::path> open_job_dir(const std::filesystem::path& root, std::string_view) {
  return root;
}
IoResult<void> check_job_dir_links(const std::filesystem::path&) { return {}; }
IoResult<void> remove_file_if_present(const std::filesystem::path&) { return {}; }

}  // namespace lumaret
