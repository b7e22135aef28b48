#include "library/game_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"

namespace bv::library {

namespace {

// The components of a path as the comparison sees them: the root marker, then every name.
// Empty pieces (from "//" or a trailing "/") and "." pieces name nothing and are left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<void> check_game_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(kFolderMovedText));
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(os_error(errno));
  if (components(resolved.get()) != components(path.native())) {
    return fail(std::string(kFolderMovedText));
  }
  return {};
}

}  // namespace bv::library
