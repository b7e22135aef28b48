/*
 * Finds where Steam installed the games by reading Valve key-value files. KvReader turns text into
 * a tree of KeyValue nodes, moving one cursor forward through a string_view. read_key_values wraps
 * it with a size-capped file read and turns every failure into no result. listed_libraries and
 * app_install_dir look up keys ignoring ASCII case, and the two public list builders merge their
 * results across Steam roots, keeping first-seen order through add_once.
 */
#include "library/steam.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/file.h"

namespace bv::library {

namespace fs = std::filesystem;

namespace {

// Steam's own files are a few kilobytes; anything far larger is not one of them.
constexpr std::size_t kMaxSteamFileBytes = 4 * 1024 * 1024;
// The most braces open at once.
constexpr int kMaxDepth = 32;

// Holds only a view of the text, so the text must outlive the reader; pos_ only ever moves
// forward.
class KvReader {
 public:
  explicit KvReader(std::string_view text) : text_(text) {}

  // sequence stops at the end of the text or at a '}' it leaves in place, so a position short of
  // the end means a stray '}': "\"a\" \"b\" }" parses one pair and stops at index 8 of 9.
  Result<std::vector<KeyValue>> document() {
    auto pairs = sequence(0);
    if (!pairs) return pairs;
    if (pos_ != text_.size())
      return fail("unexpected `}` in key-value text", ErrorCode::invalid_input);
    return pairs;
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // Pairs until the end of the text or a closing brace (left for the caller).
  Result<std::vector<KeyValue>> sequence(int depth) {
    std::vector<KeyValue> out;
    for (;;) {
      skip_blanks();
      // Leaving the '}' unconsumed lets the caller tell a closed brace from the end of the text.
      if (pos_ == text_.size() || text_[pos_] == '}') return out;
      auto key = quoted();
      if (!key) return std::unexpected(key.error());
      skip_blanks();
      // The next non-blank character decides the value: '{' opens nested pairs, anything else must
      // start a quoted string.
      if (pos_ < text_.size() && text_[pos_] == '{') {
        // depth counts the braces already open, so 32 open braces refuse a 33rd.
        if (depth == kMaxDepth)
          return fail("key-value text nested too deeply", ErrorCode::invalid_input);
        ++pos_;
        auto children = sequence(depth + 1);
        if (!children) return children;
        // The children stopped at the end of the text rather than at '}'; otherwise pos_ sits on
        // that '}' and the increment steps past it.
        if (pos_ == text_.size())
          return fail("unclosed `{` in key-value text", ErrorCode::invalid_input);
        ++pos_;
        out.push_back({std::move(*key), std::move(*children)});
      } else {
        auto value = quoted();
        if (!value) return std::unexpected(value.error());
        out.push_back({std::move(*key), std::move(*value)});
      }
    }
  }

  // Requires pos_ on an opening quote; returns the unescaped content and leaves pos_ just after
  // the closing quote.
  Result<std::string> quoted() {
    if (pos_ == text_.size() || text_[pos_] != '"') {
      return fail("expected a quoted string in key-value text", ErrorCode::invalid_input);
    }
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character falls through to the unclosed-string error.
      if (pos_ == text_.size()) break;
      switch (text_[pos_++]) {
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          return fail("unknown escape in key-value text", ErrorCode::invalid_input);
      }
    }
    return fail("unclosed quoted string in key-value text", ErrorCode::invalid_input);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The first key matching ignoring case decides: if it holds a string, the result is null even when
// a later key of that name holds children.
const std::vector<KeyValue>* children_of(const std::vector<KeyValue>& pairs, std::string_view key) {
  for (const KeyValue& kv : pairs) {
    if (ascii_equal_ignoring_case(kv.key, key))
      return std::get_if<std::vector<KeyValue>>(&kv.value);
  }
  return nullptr;
}

const std::string* string_of(const std::vector<KeyValue>& pairs, std::string_view key) {
  for (const KeyValue& kv : pairs) {
    if (ascii_equal_ignoring_case(kv.key, key)) return std::get_if<std::string>(&kv.value);
  }
  return nullptr;
}

// A missing file, one over the size cap, and a parse failure all give no result, so callers treat
// a damaged file like an absent one.
std::optional<std::vector<KeyValue>> read_key_values(const fs::path& path) {
  auto text = read_file_capped(path, kMaxSteamFileBytes);
  if (!text) return std::nullopt;
  auto pairs = parse_key_values(*text);
  if (!pairs) return std::nullopt;
  return std::move(*pairs);
}

// Keeps the first occurrence in its place and drops later equal paths.
void add_once(std::vector<fs::path>& list, const fs::path& p) {
  if (std::ranges::find(list, p) == list.end()) list.push_back(p);
}

}  // namespace

Result<std::vector<KeyValue>> parse_key_values(std::string_view text) {
  return KvReader(text).document();
}

std::vector<fs::path> listed_libraries(const fs::path& steam_root) {
  std::vector<fs::path> out;
  auto doc = read_key_values(steam_root / "steamapps/libraryfolders.vdf");
  if (!doc) return out;
  const std::vector<KeyValue>* folders = children_of(*doc, "libraryfolders");
  if (!folders) return out;
  for (const KeyValue& entry : *folders) {
    const std::string* path = nullptr;
    // The current form: each entry holds its fields, and the folder is its "path" field.
    if (const auto* fields = std::get_if<std::vector<KeyValue>>(&entry.value)) {
      path = string_of(*fields, "path");
    } else if (!entry.key.empty() &&
               std::ranges::all_of(entry.key, [](char c) { return c >= '0' && c <= '9'; })) {
      // The older form: "1" "/path" pairs beside fields such as "ContentStatsID".
      path = std::get_if<std::string>(&entry.value);
    }
    // Empty and relative paths are skipped.
    if (path && !path->empty() && fs::path(*path).is_absolute()) add_once(out, *path);
  }
  return out;
}

std::optional<std::string> app_install_dir(const fs::path& library, std::string_view app_id) {
  auto doc =
      read_key_values(library / "steamapps" / ("appmanifest_" + std::string(app_id) + ".acf"));
  if (!doc) return std::nullopt;
  const std::vector<KeyValue>* state = children_of(*doc, "AppState");
  if (!state) return std::nullopt;
  const std::string* dir = string_of(*state, "installdir");
  // A single folder name below steamapps/common, never a way out of it.
  if (!dir || dir->empty() || *dir == "." || *dir == ".." ||
      dir->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return *dir;
}

std::vector<fs::path> steam_libraries(std::span<const fs::path> steam_roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : steam_roots) {
    for (const fs::path& library : listed_libraries(root)) add_once(out, library);
  }
  // Roots come after every listed library, so a root its own file lists keeps that earlier place.
  for (const fs::path& root : steam_roots) add_once(out, root);
  return out;
}

std::vector<fs::path> bv_install_candidates(std::span<const fs::path> steam_roots,
                                            const SteamSettings& settings) {
  std::vector<fs::path> out;
  for (const fs::path& root : steam_roots) {
    // Default folders are added for every root whether or not they exist.
    add_once(out, root / "steamapps/common" / settings.bv_install_folder);
  }
  for (const fs::path& root : steam_roots) {
    for (const fs::path& library : listed_libraries(root)) {
      // A library without a readable manifest, or whose manifest names a refused folder, adds
      // nothing.
      if (auto dir = app_install_dir(library, settings.bv_app_id)) {
        add_once(out, library / "steamapps/common" / *dir);
      }
    }
  }
  return out;
}

}  // namespace bv::library
