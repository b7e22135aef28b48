/*
 * Read-only checks that keep library work inside canonical game folders and away from links.
 * check_game_folder canonicalises a stored folder and compares the two paths component by
 * component. check_no_links validates a "/"-separated relative path in full, then examines each
 * prefix on disk without following it, and stops at the first prefix that is missing.
 * check_no_links_tree applies that check to every entry below a directory. check_installed_paths
 * and locate_mod_state run these checks on a mod's record paths before the engine reads them.
 * Errors come back as Result values, and nothing here writes to the file system.
 */
#include "library/game_paths.h"

#include <string>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "json/value.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"
#include "lumaret/status.h"
#include "platform/game_files.h"

namespace bv::library {

namespace fs = std::filesystem;

namespace {

// The components of a path as the comparison sees them: the root marker, then every name.
// Empty pieces (from "//" or a trailing "/") and "." pieces name nothing and are left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The root marker keeps "/a" and "a" apart, since splitting on "/" alone would give both the
  // single piece "a".
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // Using "<=" lets the last piece (the text after the final "/", or the whole path when there is
  // none) be read too. Example: "/a//b/" gives "/", "a", "b"; the empty pieces at 3 and 6 are
  // dropped, and the loop ends when start reaches 7.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // Skipping empty and "." pieces means "/x/./y/" and "/x/y" compare equal; ".." is kept, so a
    // path holding it never matches its canonical form.
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

bool valid_piece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." &&
         piece.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

std::unexpected<Error> links_refused(std::string_view relative) {
  // The check itself works on raw bytes; only the message is repaired, so a name that is not valid
  // UTF-8 still shows as readable text.
  return fail(std::string(kLinksNotSupportedPrefix) + utf8_replace_invalid(relative),
              ErrorCode::refused);
}

// The record file as untyped JSON: none when it does not exist.
Result<std::optional<json::Value>> read_record_json(const fs::path& path) {
  auto text = read_file_capped(path, lumaret::kMaxRecordFileSize);
  if (!text) {
    // Only a missing file counts as no record. Any other read failure is returned, so an
    // unreadable record stops the check instead of passing.
    if (text.error().os_code == ENOENT) return std::nullopt;
    return std::unexpected(text.error());
  }
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

}  // namespace

Result<void> check_game_folder(const fs::path& path) {
  if (!platform::is_directory(path))
    return fail(std::string(kFolderMovedText), ErrorCode::not_found);
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  // Both sides go through the same splitting, so a trailing or doubled "/" in the stored path
  // still matches. A link anywhere in the path, or a change of letter case, gives a different
  // canonical form and counts as moved.
  if (components(resolved->native()) != components(path.native())) {
    return fail(std::string(kFolderMovedText), ErrorCode::not_found);
  }
  return {};
}

Result<void> check_no_links(const fs::path& root, std::string_view relative) {
  return check_no_links(root, relative, 0);
}

Result<void> check_no_links(const fs::path& root, std::string_view relative,
                            std::size_t checked_pieces) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Every piece is validated before any disk access, including those skipped below. "" splits to
  // one empty piece and "a/" ends in one, so both are refused here.
  for (;;) {
    std::size_t end = relative.find('/', start);
    std::string_view piece = relative.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!valid_piece(piece))
      return fail(std::string(kInvalidRelativePathText), ErrorCode::invalid_input);
    pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fs::path prefix = root;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    prefix /= pieces[i];
    // Skipped pieces are still appended, so later prefixes are full paths below root.
    if (i < checked_pieces) continue;
    auto kind = platform::entry_kind(prefix);
    if (!kind) return std::unexpected(kind.error());
    // Once a prefix does not exist, nothing deeper can exist, so the rest of the path needs no
    // examination.
    if (!*kind) return {};
    // The message names the whole relative path as passed, not just the prefix that is a link.
    if (**kind == platform::EntryKind::link) return links_refused(relative);
  }
  return {};
}

Result<void> check_no_links_tree(const fs::path& root, std::string_view relative) {
  // The directory itself is checked first, so a linked directory is refused before the listing
  // below could follow it.
  if (auto r = check_no_links(root, relative); !r) return r;
  const fs::path dir = root / relative;
  // Files and missing entries have nothing below them.
  if (!platform::is_directory(dir)) return {};
  auto names = platform::list_directory(dir);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // The entry goes on under its own bytes, so that a name that is not valid UTF-8 is still
    // examined (a replaced name would name nothing on disk and pass unexamined).
    if (auto r = check_no_links_tree(root, std::string(relative) + "/" + name); !r) return r;
  }
  return {};
}

Result<void> check_installed_paths(const fs::path& root, lumaret::PathRule allows,
                                   std::string_view mod_id) {
  // The engine's status query runs first, so a bad id or unreadable records give the engine's own
  // error before any path is looked at.
  if (auto status = lumaret::mod_status(root, mod_id); !status) {
    return std::unexpected(status.error().to_bv_error());
  }
  // The whole ".lumaret" tree is checked before any record under it is read, so the record reads
  // cannot pass through a link.
  if (auto r = check_no_links_tree(root, ".lumaret"); !r) return r;
  const fs::path records[] = {
      lumaret::state_path(root, mod_id),
      lumaret::job_manifest_path(root / ".lumaret/jobs" / std::string(mod_id)),
  };
  for (const fs::path& record : records) {
    auto value = read_record_json(record);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    for (std::string_view list : {"files", "entries"}) {
      const json::Value* items = (*value)->find(list);
      // A record without the list, or with a non-array under that name, adds nothing. Once the
      // list is an array, every item must carry a string "path".
      if (!items || !items->is_array()) continue;
      for (const json::Value& item : items->as_array()) {
        const json::Value* path = item.find("path");
        if (!path || !path->is_string())
          return fail(std::string(kInvalidInstalledPathText), ErrorCode::invalid_input);
        if (auto r = check_no_links(root, path->as_string()); !r) return r;
        // The path is folded before the rule sees it, so a recorded "Content/X" is judged as
        // "content/x".
        if (!allows(lumaret::fold_path(path->as_string()))) {
          return fail(std::string(kPathNotAllowedText), ErrorCode::refused);
        }
      }
    }
  }
  return {};
}

Result<std::optional<TargetPair>> locate_mod_state(Simulator simulator, const fs::path& root,
                                                   std::string_view mod_id) {
  if (!lumaret::is_valid_mod_id(mod_id))
    return fail(std::string(kInvalidModIdText), ErrorCode::invalid_input);
  const std::string id(mod_id);
  std::optional<TargetPair> found;
  // The loop goes on after a match, so that state in a second folder is refused instead of the
  // first match being picked.
  for (const TargetPair& pair : target_pairs(simulator, root)) {
    if (auto r = check_game_folder(pair.folder); !r) return std::unexpected(r.error());
    // Both record paths are link-checked before the engine opens them in the status query below.
    if (auto r = check_no_links(pair.folder, ".lumaret/mods/" + id + ".json"); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = check_no_links(pair.folder, ".lumaret/jobs/" + id + "/job.json"); !r) {
      return std::unexpected(r.error());
    }
    auto status = lumaret::mod_status(pair.folder, mod_id);
    if (!status) return std::unexpected(status.error().to_bv_error());
    // A folder that holds neither record is not a candidate.
    if (std::holds_alternative<lumaret::mod_status_kind::NotInstalled>(*status)) continue;
    if (found) return fail(std::string(kStateInTwoFoldersText), ErrorCode::refused);
    found = pair;
  }
  return found;
}

}  // namespace bv::library
