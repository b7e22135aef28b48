#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/codec.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

ErrorCode code_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::refused;
    case ETIMEDOUT:
      return ErrorCode::timed_out;
    case EINTR:
    case ECANCELED:
      return ErrorCode::cancelled;
    default:
      return ErrorCode::io;
  }
}

}  // namespace

Error os_error(int code) {
  return Error{std::system_category().message(code) + " (os error " + std::to_string(code) + ")",
               code, code_of_errno(code)};
}

Result<void> write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

fs::path atomic_temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

namespace {

Error not_a_regular_file(const fs::path& path) {
  return Error{path.string() + " is not a regular file", 0, ErrorCode::invalid_input};
}

// As many links as the kernel follows on one path before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

// Whether following the links of `path` (relative to `dir_fd`) never comes to an end. The kernel
// gives up after kMaxLinkHops links with the same ELOOP either way; here they are followed one
// name at a time until a link is met again with the same names left to walk after it (a loop),
// or until far more links than any chain a person makes (a loop that adds names as it goes).
bool links_loop(const fs::path& path, int dir_fd) {
  constexpr std::size_t kMaxFollowed = 1000;
  std::set<std::string> met;
  std::vector<fs::path> rest;  // the names still to walk, the next one last
  auto walk_next = [&](const fs::path& p) {
    std::vector<fs::path> names;
    for (const fs::path& name : p.relative_path()) {
      if (!name.empty() && name != ".") names.push_back(name);
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  walk_next(path);
  // Every name joined to `at` has been found to be no link, so ".." takes the last one off.
  fs::path at = path.is_absolute() ? fs::path("/") : fs::path(".");
  while (!rest.empty()) {
    const fs::path name = std::move(rest.back());
    rest.pop_back();
    if (name == ".." && (at == "/" || (at != "." && at.filename() != ".."))) {
      at = at == "/" ? at : at.parent_path();
      continue;
    }
    fs::path next = at / name;
    struct stat st{};
    if (::fstatat(dir_fd, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    std::string state = next.native();
    for (const fs::path& left : rest) state += '\0' + left.native();
    if (!met.insert(std::move(state)).second || met.size() > kMaxFollowed) return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir_fd, next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') at = "/";
    walk_next(target);
  }
  return false;
}

// What the kernel's ELOOP for `path` means: a loop of links, or a chain longer than it follows.
Error too_many_links(const fs::path& path, int dir_fd = AT_FDCWD) {
  const char* text =
      links_loop(path, dir_fd) ? " is a loop of links" : " leads through too many links";
  return Error{path.string() + text, ELOOP, ErrorCode::invalid_input};
}

// The name a chain of links at `path` ends at: the file to write (which need not exist yet).
Result<fs::path> link_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0;; ++hops) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      if (errno == ELOOP) return std::unexpected(too_many_links(path));
      return std::unexpected(os_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (hops == kMaxLinkHops) return std::unexpected(too_many_links(path));
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

Result<void> fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

// Creates a new temporary file beside `path` under a name nobody could have guessed, with `mode`
// (less the umask). O_EXCL makes the creation fail on anything already there (a file, a pipe, a
// link) instead of opening it.
Result<UniqueFd> create_temp_beside(const fs::path& path, fs::path& tmp, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint8_t random[8];
    if (auto r = random_fill(random); !r) return std::unexpected(r.error());
    tmp = path.parent_path() / (path.filename().string() + "." + hex_encode(random) + ".tmp");
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view content,
                               AtomicWriteOptions options) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return fail("the path has no parent folder", ErrorCode::invalid_input);
  }

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  fs::path target = path;
  if (options.follow_link) {
    auto followed = link_target(path);
    if (!followed) return std::unexpected(followed.error());
    target = std::move(*followed);
  }

  struct stat old{};
  if (::lstat(target.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
      return std::unexpected(not_a_regular_file(path));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }

  // The new file takes the place of the old one with its permissions too: a file the user kept
  // private (0600) stays so. Its owner always keeps reading and writing it, though, or the
  // program could not read it back at the next start. A new file gets the umask's mode, as any
  // file the program makes. Set-id bits are never carried over.
  const bool replaces_file = S_ISREG(old.st_mode);
  std::optional<mode_t> final_mode;
  if (options.executable) {
    final_mode = 0755;
  } else if (replaces_file) {
    final_mode = (old.st_mode & 0777) | S_IRUSR | S_IWUSR;
  }

  // Made private, and given its final mode before the first byte is written: the content of a
  // private file never sits in a file that others may read.
  fs::path tmp;
  auto created = create_temp_beside(target, tmp, final_mode ? 0600 : 0666);
  if (!created) return std::unexpected(created.error());
  UniqueFd file = std::move(*created);

  // From here on the temporary file is ours: remove it on any failure so that no partial file
  // is left beside the target.
  auto abandon = [&](Error e) -> Result<void> {
    file.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  if (final_mode && ::fchmod(file.get(), *final_mode) != 0) return abandon(os_error(errno));
  if (auto r = write_all(file.get(), content); !r) return abandon(r.error());
  if (options.sync) {
    if (auto r = fsync_retry(file.get()); !r) return abandon(r.error());
  }
  if (::close(file.release()) != 0) return abandon(os_error(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(os_error(errno));

  if (options.sync_parent) {
    // The file is in place; this makes the new name itself durable.
    UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(os_error(errno));
    if (auto r = fsync_retry(dir.get()); !r) return r;
  }
  return {};
}

Result<UniqueFd> open_regular_file(const fs::path& path, ReadOptions options, int dir_fd) {
  // Non-blocking, so that opening a pipe without a writer returns at once instead of waiting for
  // one; the type check below then refuses it before anything is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!options.follow_link) flags |= O_NOFOLLOW;
  UniqueFd file(::openat(dir_fd, path.c_str(), flags));
  if (!file) {
    // O_NOFOLLOW reports a link at the path as ELOOP; when links are followed, ELOOP is a loop
    // or a chain too long to follow.
    if (errno == ELOOP) {
      return std::unexpected(options.follow_link ? too_many_links(path, dir_fd)
                                                 : not_a_regular_file(path));
    }
    return std::unexpected(os_error(errno));
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path));
  // A regular file never blocks; the flag is cleared all the same so that reads are plain ones.
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno));
  }
  return file;
}

Result<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes,
                                     ReadOptions options) {
  auto opened = open_regular_file(path, options);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd file = std::move(*opened);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  auto too_large = [&] {
    return std::unexpected(Error{"file is larger than " + std::to_string(max_bytes) + " bytes",
                                 EFBIG, ErrorCode::invalid_input});
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  // The size may change while reading; the cap is enforced on what is actually read.
  std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t old = out.size();
    std::size_t want = std::min(chunk, max_bytes + 1 - old);
    out.resize(old + want);
    ssize_t n = ::read(file.get(), out.data() + old, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // A file system without the flag: a new hard link fails on any existing name as well. It serves
  // for files and links (never followed here); a folder cannot be moved that way.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::unlink(from.c_str()) != 0) {
    const int code = errno;
    ::unlink(to.c_str());
    return std::unexpected(os_error(code));
  }
  return {};
}

Result<fs::path> move_aside(const fs::path& path, std::string_view suffix) {
  // Enough for every copy anyone would keep; past that something keeps making them.
  constexpr int kMaxCopies = 1000;
  for (int n = 1; n <= kMaxCopies; ++n) {
    fs::path aside = path;
    aside += suffix;
    if (n > 1) aside += "." + std::to_string(n);
    auto moved = rename_no_replace(path, aside);
    if (moved) return aside;
    if (moved.error().os_code != EEXIST) return std::unexpected(moved.error());
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace bv
