#include "lumaret/paths.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lumaret {
namespace stdfs = std::filesystem;

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

enum class Case { Lower, Upper };

// Unicode default case conversion in the root locale ("" is the root locale for ICU; a null
// locale would mean the process locale, which must never change how paths compare).
std::string convert_case(std::string_view text, Case which) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (which == Case::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (which == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // Ill-formed sequences become U+FFFD so that ICU and comparisons see text.
  std::string valid = bv::utf8_valid(text) ? std::string(text) : bv::utf8_replace_invalid(text);
  std::string out;
  out.reserve(valid.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  if (which == Case::Lower) {
    icu::CaseMap::utf8ToLower("", 0, valid, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, valid, sink, nullptr, status);
  }
  // Case mapping of valid UTF-8 into a growing string cannot fail; should ICU still report a
  // failure, the unconverted text is the safer answer than a partial one.
  if (U_FAILURE(status)) return valid;
  return out;
}

constexpr std::string_view kReservedPlain[] = {"CON",    "PRN",     "AUX",   "NUL",
                                               "CONIN$", "CONOUT$", "CLOCK$"};

bool is_reserved_upper(std::string_view stem) {
  for (std::string_view r : kReservedPlain) {
    if (stem == r) return true;
  }
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    std::string_view rest = stem.substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

// The stem (up to the first "."), without trailing White_Space, upper-cased, is a reserved
// device name.
bool has_reserved_stem(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  const auto* p = reinterpret_cast<const uint8_t*>(stem.data());
  int32_t end = static_cast<int32_t>(stem.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  stem = stem.substr(0, static_cast<size_t>(end));
  // Upper-casing never maps a code point to nothing, so a stem of more than 7 code points can
  // never become one of the names (the longest, "CONOUT$", has 7).
  int32_t code_points = 0;
  for (char c : stem) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
  }
  if (code_points == 0 || code_points > 7) return false;
  return is_reserved_upper(convert_case(stem, Case::Upper));
}

// White_Space among the ASCII code points, as ICU has it (the same property the general stem
// rule asks ICU for).
const std::array<bool, 128>& ascii_white_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[c] = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
    return t;
  }();
  return table;
}

// has_reserved_stem for a stem of ASCII only, without ICU and without a copy: ASCII code points
// are single bytes and upper-case to ASCII letters, and no reserved name has more than 7 bytes.
bool has_reserved_ascii_stem(std::string_view stem) {
  const auto& white = ascii_white_space();
  size_t end = stem.size();
  while (end > 0 && white[static_cast<unsigned char>(stem[end - 1])]) --end;
  if (end == 0 || end > 7) return false;
  char upper[7];
  for (size_t i = 0; i < end; ++i) upper[i] = bv::ascii_upper(stem[i]);
  return is_reserved_upper(std::string_view(upper, end));
}

// Byte classes for the one pass over a path.
enum ByteClass : uint8_t {
  kPlain,
  kUpper,  // A to Z
  kSlash,
  kBackslash,
  kDot,
  kTilde,
  kForbidden,  // controls, DEL and <>:"|?*
  kHigh,       // part of a multi-byte character
};

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kForbidden;
  t[0x7F] = kForbidden;
  for (unsigned char c : std::string_view("<>:\"|?*")) t[c] = kForbidden;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  t['/'] = kSlash;
  t['\\'] = kBackslash;
  t['.'] = kDot;
  t['~'] = kTilde;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

// U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
bool has_c1_control(std::string_view component) {
  for (size_t i = 0; i + 1 < component.size(); ++i) {
    if (static_cast<unsigned char>(component[i]) != 0xC2) continue;
    auto d = static_cast<unsigned char>(component[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return true;
  }
  return false;
}

// What the pass over a path has learnt of one component: where its first "." and first "~" are
// (npos for none) and whether it is ASCII alone. Forbidden characters are noted by the pass.
struct ComponentScan {
  size_t dot = std::string_view::npos;
  size_t tilde = std::string_view::npos;
  bool ascii = true;
};

// A component is refused when it is empty, "." or "..", has a reserved stem, a "~" followed by a
// digit (its first "~" only), ends in a blank or a dot, or holds a forbidden character (already
// tested by the pass). All of these give the same failure, so their order does not matter. The
// stem rule needs ICU only for a component that is not plain ASCII.
bool component_refused(std::string_view c, const ComponentScan& scan) {
  if (c.empty() || c == "." || c == "..") return true;
  if (c.back() == ' ' || c.back() == '.') return true;
  if (scan.tilde != std::string_view::npos && scan.tilde + 1 < c.size() &&
      c[scan.tilde + 1] >= '0' && c[scan.tilde + 1] <= '9') {
    return true;
  }
  if (scan.ascii) return has_reserved_ascii_stem(c.substr(0, scan.dot));
  return has_c1_control(c) || has_reserved_stem(c);
}

enum class PathVerdict { Ok, NotRelative, BadComponent };

// The relative-path rule in one pass over the bytes. A path that is not relative fails as such
// whatever its components are; otherwise any refused component fails it. `folds_to_itself` tells
// whether the path is plain lower-case ASCII, which folding leaves as it is.
PathVerdict scan_relative_path(std::string_view path, bool& folds_to_itself) {
  folds_to_itself = false;
  if (path.empty() || path.size() > kMaxGamePathLength || path.front() == '/') {
    return PathVerdict::NotRelative;
  }
  bool refused = false;
  bool plain = true;
  size_t start = 0;
  ComponentScan scan;
  for (size_t i = 0; i < path.size(); ++i) {
    switch (kByteClass[static_cast<unsigned char>(path[i])]) {
      case kPlain:
        break;
      case kUpper:
        plain = false;
        break;
      case kSlash:
        refused = refused || component_refused(path.substr(start, i - start), scan);
        start = i + 1;
        scan = ComponentScan{};
        break;
      case kBackslash:
        return PathVerdict::NotRelative;
      case kDot:
        if (scan.dot == std::string_view::npos) scan.dot = i - start;
        break;
      case kTilde:
        if (scan.tilde == std::string_view::npos) scan.tilde = i - start;
        break;
      case kForbidden:
        refused = true;
        break;
      case kHigh:
        scan.ascii = false;
        plain = false;
        break;
    }
  }
  refused = refused || component_refused(path.substr(start), scan);
  if (refused) return PathVerdict::BadComponent;
  folds_to_itself = plain;
  return PathVerdict::Ok;
}

Error relative_path_error(PathVerdict verdict, std::string_view path) {
  std::string text =
      verdict == PathVerdict::NotRelative ? "not a relative / path: " : "invalid path component: ";
  text += path;
  return Error::bad_manifest(std::move(text));
}

// Whether folding leaves `path` as it is: ASCII without upper-case letters.
bool is_folded_ascii(std::string_view path) {
  for (char c : path) {
    auto cls = kByteClass[static_cast<unsigned char>(c)];
    if (cls == kUpper || cls == kHigh) return false;
  }
  return true;
}

// A missing part, or a part below a plain file, means nothing deeper exists.
bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// realpath(3) of a path; the errno on failure.
std::expected<stdfs::path, int> real_path(const stdfs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return stdfs::path(resolved.get());
}

std::vector<std::string> folded_components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(fold_path(s));
  }
  return out;
}

IoResult<void> check_dir_links(const stdfs::path& dir, bool top) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that does not exist passes, also when a part above it is a plain file; the
    // folder's own path being a file is an error like any other listing failure.
    struct stat st;
    bool absent = ec.value() == ENOENT ||
                  (ec.value() == ENOTDIR && ::lstat(dir.c_str(), &st) != 0 && is_missing(errno));
    if (top && absent) return {};
    return fail_io(IoError::from_error_code(ec));
  }
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail_io(IoError::from_error_code(ec));
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return fail_io(IoError::last_os_error());
    if (S_ISLNK(st.st_mode)) {
      return fail_io(IoError::with_message(IoKind::PermissionDenied, "link in sync job directory"));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = check_dir_links(it->path(), false); !r) return r;
    }
  }
  if (ec) return fail_io(IoError::from_error_code(ec));
  return {};
}

}  // namespace

IoError link_error(std::string_view path) {
  return IoError::with_message(IoKind::PermissionDenied,
                               std::string(path) + " passes through a link inside the game folder");
}

bool is_valid_mod_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_mod_id(std::string_view id) {
  if (!is_valid_mod_id(id)) return fail(Error::bad_manifest("bad mod id " + std::string(id)));
  return {};
}

Result<void> check_relative_path(std::string_view path) {
  bool folds_to_itself;
  const PathVerdict verdict = scan_relative_path(path, folds_to_itself);
  if (verdict != PathVerdict::Ok) return fail(relative_path_error(verdict, path));
  return {};
}

Result<std::string_view> check_game_path_view(const GameProfile& profile, std::string_view path,
                                              std::string& buffer) {
  bool folds_to_itself;
  const PathVerdict verdict = scan_relative_path(path, folds_to_itself);
  if (verdict != PathVerdict::Ok) return fail(relative_path_error(verdict, path));
  std::string_view lowered = folds_to_itself ? path : (buffer = fold_path(path));
  bool engine_folder = lowered == ".lumaret" || lowered.starts_with(".lumaret/");
  if (engine_folder || profile.allows == nullptr || !profile.allows(lowered)) {
    return fail(Error::bad_manifest("path not allowed for this game: " + std::string(path)));
  }
  return lowered;
}

Result<std::string> check_game_path_folded(const GameProfile& profile, std::string_view path) {
  std::string buffer;
  auto r = check_game_path_view(profile, path, buffer);
  if (!r) return fail(std::move(r.error()));
  return std::string(*r);
}

Result<void> check_game_path(const GameProfile& profile, std::string_view path) {
  std::string buffer;
  if (auto r = check_game_path_view(profile, path, buffer); !r) return fail(std::move(r.error()));
  return {};
}

std::string_view fold_path_view(std::string_view path, std::string& buffer) {
  if (is_folded_ascii(path)) return path;
  buffer = fold_path(path);
  return buffer;
}

std::string fold_path(std::string_view path) { return convert_case(path, Case::Lower); }

std::string upper_case(std::string_view text) { return convert_case(text, Case::Upper); }

bool lies_under(std::string_view folded, std::string_view root) {
  return folded.starts_with(root) && (folded.size() == root.size() || folded[root.size()] == '/');
}

stdfs::path join_game_path(const stdfs::path& root, std::string_view path) {
  stdfs::path out = root;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out /= path.substr(start,
                       slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

IoResult<stdfs::path> canonical_path(const stdfs::path& path) {
  auto r = real_path(path);
  if (!r) return fail_io(IoError::from_os(r.error()));
  return *r;
}

IoResult<stdfs::path> resolve_game_path(const stdfs::path& root, std::string_view path) {
  // 1. Prefix walk below the root: no part on the way may be a link.
  {
    stdfs::path prefix = root;
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      prefix /= path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      struct stat st;
      if (::lstat(prefix.c_str(), &st) != 0) {
        int err = errno;
        if (is_missing(err)) break;
        return fail_io(IoError::from_os(err));
      }
      if (S_ISLNK(st.st_mode)) return fail_io(link_error(path));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // 2. Canonical root.
  auto canonical_root = real_path(root);
  if (!canonical_root) return fail_io(IoError::from_os(canonical_root.error()));
  // 3. Target.
  stdfs::path target = join_game_path(root, path);
  // 4. Containment: the deepest existing part resolves to the same place under the root.
  stdfs::path candidate = target;
  std::expected<stdfs::path, int> resolved = real_path(candidate);
  while (!resolved) {
    if (!is_missing(resolved.error())) return fail_io(IoError::from_os(resolved.error()));
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) return fail_io(link_error(path));  // dangling link
    if (!candidate.has_relative_path() || candidate.parent_path() == candidate) {
      return fail_io(link_error(path));
    }
    candidate = candidate.parent_path();
    resolved = real_path(candidate);
  }
  stdfs::path below = candidate.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") return fail_io(link_error(path));
  stdfs::path expected = *canonical_root;
  if (below != ".") expected /= below;
  if (folded_components(expected) != folded_components(*resolved)) {
    return fail_io(link_error(path));
  }
  return target;
}

bool has_plain_names(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view c =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string game_path_text(const stdfs::path& root, std::string_view path) {
  if (path.starts_with('/')) return join_game_path(root, path).native();
  std::string out;
  out.reserve(root.native().size() + 1 + path.size());
  out = root.native();
  if (!out.empty() && out.back() != '/') out += '/';
  out += path;
  return out;
}

IoResult<stdfs::path> GamePathResolver::resolve(std::string_view path, bool* exists) {
  // Only plain names take the short way: "", "." and ".." move the walk in ways that only the
  // full check follows.
  if (!has_plain_names(path)) {
    auto resolved = resolve_game_path(root_, path);
    struct stat st;
    if (resolved && exists) *exists = ::lstat(resolved->c_str(), &st) == 0;
    return resolved;
  }
  if (exists) *exists = false;
  if (!root_checked_) {
    auto canonical_root = real_path(root_);
    if (!canonical_root) return fail_io(IoError::from_os(canonical_root.error()));
    root_checked_ = true;
  }
  // The deepest folder on the way that an earlier walk proved; below a folder that an earlier
  // walk found missing nothing exists, and nothing is walked.
  std::size_t from = 0;
  bool below_absent = false;
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    const std::string_view folder = path.substr(0, slash);
    if (proven_.contains(folder)) {
      from = slash + 1;
      break;
    }
    if (absent_.contains(folder)) below_absent = true;
  }
  if (below_absent) return stdfs::path(game_path_text(root_, path));
  // The rest is walked as resolve_game_path walks it. Below a proven folder, parts that are
  // neither links nor dot names resolve to themselves, so the deepest existing part is where
  // the canonical root says it is without asking realpath.
  std::string text = game_path_text(root_, path);
  const std::size_t base = text.size() - path.size();
  for (std::size_t start = from;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const char saved = text[base + end];
    text[base + end] = '\0';
    struct stat st;
    const int rc = ::lstat(text.c_str(), &st);
    const int err = errno;
    text[base + end] = saved;
    if (rc != 0) {
      if (!is_missing(err)) return fail_io(IoError::from_os(err));
      if (slash != std::string_view::npos) absent_.emplace(path.substr(0, end));
      break;
    }
    if (S_ISLNK(st.st_mode)) return fail_io(link_error(path));
    if (slash == std::string_view::npos) {
      if (exists) *exists = true;
      break;
    }
    if (S_ISDIR(st.st_mode)) proven_.emplace(path.substr(0, end));
    start = slash + 1;
  }
  return stdfs::path(std::move(text));
}

IoResult<stdfs::path> open_job_dir(const stdfs::path& root, std::string_view id) {
  std::string sid(id);
  if (auto r = resolve_game_path(root, ".lumaret/mods/" + sid + ".json"); !r) {
    return fail_io(r.error());
  }
  if (auto r = resolve_game_path(root, ".lumaret/mods/" + sid + ".json.tmp"); !r) {
    return fail_io(r.error());
  }
  auto dir = resolve_game_path(root, ".lumaret/jobs/" + sid);
  if (!dir) return dir;
  if (auto r = check_job_dir_links(*dir); !r) return fail_io(r.error());
  return dir;
}

IoResult<void> check_job_dir_links(const stdfs::path& dir) { return check_dir_links(dir, true); }

IoResult<void> remove_file_if_present(const stdfs::path& file) {
  // unlink never follows a link: a link is removed itself. A read-only mode does not stop it.
  // It goes through the file-operations layer like every other change, so that crash tests see
  // the deletion.
  auto ec = fs::file_ops().remove_file(file);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail_io(IoError::from_error_code(ec));
  }
  return {};
}

}  // namespace lumaret
