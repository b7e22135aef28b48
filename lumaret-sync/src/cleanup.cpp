#include "lumaret/cleanup.h"

#include <algorithm>
#include <vector>

#include "fs.h"
#include "lumaret/paths.h"

namespace lumaret {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Whether the bytes are well-formed UTF-8 (Linux names are raw bytes; a name that is no text is
// skipped, like a name that is not valid Unicode).
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

bool is_texture_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return iequals_ascii(ext, "texture") || iequals_ascii(ext, "texturemips");
}

Result<void> clean_livery_folder(const std::filesystem::path& root,
                                 std::string_view livery_folder) {
  auto& ops = fs::file_ops();
  auto folder = resolve_game_path(root, livery_folder);
  if (!folder) return fail(Error::io(folder.error()));
  auto entries = ops.list_dir(*folder);
  if (!entries) {
    if (entries.error() == std::errc::no_such_file_or_directory) return {};
    return fail(Error::io(IoError::from_error_code(entries.error())));
  }
  for (const auto& e : *entries) {
    if (!is_utf8(e.name) || !is_texture_name(e.name)) continue;
    std::string rel(livery_folder);
    rel += '/';
    rel += e.name;
    if (auto r = check_relative_path(rel); !r) return r;
    auto file = resolve_game_path(root, rel);
    if (!file) return fail(Error::io(file.error()));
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
