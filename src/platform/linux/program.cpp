#include "platform/program.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <glib.h>

#include "base/file.h"
#include "base/glib_ptr.h"
#include "base/unique_fd.h"

namespace bv::platform {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr std::string_view kReleasePlatform = "linux-x86_64";
constexpr std::uint16_t kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::string_view kReleasePlatform = "linux-aarch64";
constexpr std::uint16_t kElfMachine = EM_AARCH64;
#else
#error "no release platform name for this architecture"
#endif

// What the kernel appends to the link of an executable whose file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::unexpected<Error> replaced_error(const fs::path& path) {
  return fail("the program file " + path.string() +
                  " was replaced or removed while the program was running; start the program "
                  "again to update it",
              ErrorCode::unavailable);
}

// A mount table field with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3 && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Whether the mount at `mount_point` in the table `mountinfo` (the topmost one, where several
// are stacked) is a FUSE mount made by `uid`: an image runtime mounts its image that way.
bool fuse_mount_of_user(const fs::path& mountinfo, const fs::path& mount_point, uid_t uid) {
  std::ifstream in(mountinfo);
  std::optional<bool> found;
  for (std::string line; std::getline(in, line);) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 10 || unescape_mount_field(fields[4]) != mount_point.string()) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) {
      found = false;
      continue;
    }
    const std::string_view type = fields[dash + 1];
    bool owned = false;
    for (std::string_view option : split(fields[dash + 3], ',')) {
      owned = owned || option == "user_id=" + std::to_string(uid);
    }
    found = (type == "fuse" || type.starts_with("fuse.")) && owned;
  }
  return found.value_or(false);
}

// Whether `file` lies below the folder `dir` (both absolute and free of links).
bool lies_inside(const fs::path& file, const fs::path& dir) {
  const fs::path relative = file.lexically_normal().lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Whether `path` is a regular file with the marks of an AppImage (an ELF file with "AI" and its
// type 2 at offset 8); fills `info` when it is.
bool is_appimage(const fs::path& path, struct stat& info) {
  auto opened = open_regular_file(path, {.follow_link = true});
  if (!opened) return false;
  const UniqueFd fd = std::move(*opened);
  if (::fstat(fd.get(), &info) != 0) return false;
  unsigned char head[11];
  if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  return std::memcmp(head, ELFMAG, SELFMAG) == 0 && head[8] == 'A' && head[9] == 'I' &&
         head[10] == 2;
}

// The image named by the sources, when it is the one the executable `exe` runs from.
std::optional<ProgramFile> image_of(const ProgramSources& sources, const fs::path& exe) {
  if (!sources.appimage || !sources.appdir) return std::nullopt;
  fs::path image(*sources.appimage);
  fs::path appdir(*sources.appdir);
  if (!image.is_absolute() || !appdir.is_absolute()) return std::nullopt;
  // An install replaces the image file itself, in its own folder: a link to it is resolved here.
  std::error_code ec;
  image = fs::canonical(image, ec);
  if (ec) return std::nullopt;
  // The executable's path and the mount table name the folder without links, as it is.
  appdir = fs::weakly_canonical(appdir, ec);
  if (ec) return std::nullopt;
  if (!appdir.has_filename()) appdir = appdir.parent_path();
  if (!lies_inside(exe, appdir)) return std::nullopt;
  if (!fuse_mount_of_user(sources.process_dir / "mountinfo", appdir, ::getuid())) {
    return std::nullopt;
  }
  struct stat info{};
  if (!is_appimage(image, info)) return std::nullopt;
  return ProgramFile{image, info.st_dev, info.st_ino, true};
}

// Whether this process holds the capability `cap` in its effective set.
bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Whether the open file `fd` (of `size` bytes) holds exactly `bytes`.
bool holds(int fd, off_t size, std::string_view bytes) {
  if (size < 0 || static_cast<std::uint64_t>(size) != bytes.size()) return false;
  std::string buffer(1 << 20, '\0');
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), bytes.size() - at),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || bytes.compare(at, static_cast<std::size_t>(n), buffer.data(),
                                static_cast<std::size_t>(n)) != 0) {
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `bytes` to a new file of a unique name in the folder `dir` (open as `dir_fd`), made
// executable and flushed, and renames it to `name`. The temporary file never outlives a failure.
Result<void> write_and_rename(int dir_fd, const fs::path& dir, const std::string& name,
                              std::string_view bytes) {
  std::string temp = (dir / ("." + name + ".new-XXXXXX")).string();
  // mkostemp creates the file with O_EXCL: a name that exists, or appears meanwhile, is never
  // opened, whoever made it.
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return std::unexpected(os_error(errno));
  const std::string temp_name = fs::path(temp).filename().string();
  Result<void> done = write_all(out.get(), bytes);
  if (done && ::fchmod(out.get(), 0755) != 0) done = std::unexpected(os_error(errno));
  if (done && ::fsync(out.get()) != 0) done = std::unexpected(os_error(errno));
  if (done && ::close(out.release()) != 0) done = std::unexpected(os_error(errno));
  if (done && ::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) {
    done = std::unexpected(os_error(errno));
  }
  if (!done) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return done;
  }
  // The rename has happened; a failed flush of the folder only leaves it less durable.
  (void)::fsync(dir_fd);
  return {};
}

}  // namespace

std::string release_platform() { return std::string(kReleasePlatform); }

bool installed_by_package(const ProgramFile& file, std::string_view package,
                          const std::string& query_program) {
  if (file.image) return false;
  // Asked through the database's own tool, which knows its format and its locks.
  const std::string path = file.path.native();
  const char* argv[] = {query_program.c_str(), "--search", path.c_str(), nullptr};
  GStrvPtr env(g_environ_setenv(g_get_environ(), "LC_ALL", "C", TRUE));
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), env.get(),
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr)) {
    return false;
  }
  GCharPtr owned(out);
  if (!g_spawn_check_wait_status(status, nullptr) || !out) return false;
  // One line per path: "<package>[:<arch>][, <package>...]: <path>". Diversions and paths that
  // only match as a pattern have lines of their own.
  const std::string suffix = ": " + path;
  std::string_view text(out);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.ends_with(suffix)) continue;
    std::string_view owners = line.substr(0, line.size() - suffix.size());
    while (!owners.empty()) {
      const std::size_t comma = owners.find(", ");
      std::string_view owner = owners.substr(0, comma);
      owners = comma == std::string_view::npos ? std::string_view() : owners.substr(comma + 2);
      if (owner.substr(0, owner.find(':')) == package) return true;
    }
  }
  return false;
}

ProgramSources this_process_sources() {
  ProgramSources sources;
  sources.appimage = env_value("APPIMAGE");
  sources.appdir = env_value("APPDIR");
  return sources;
}

Result<ProgramFile> find_program_file(const ProgramSources& sources) {
  const fs::path exe_link = sources.process_dir / "exe";
  const auto failed = [](int error) {
    return std::unexpected(os_error(error).context("Could not find the program file"));
  };
  // The link's target is the running file itself, whatever has happened to its name since.
  struct stat running{};
  if (::stat(exe_link.c_str(), &running) != 0) return failed(errno);
  std::error_code ec;
  fs::path exe = fs::read_symlink(exe_link, ec);
  if (ec) return failed(ec.value());
  const std::string& text = exe.native();
  if (running.st_nlink == 0 && text.ends_with(kDeletedSuffix)) {
    exe = text.substr(0, text.size() - kDeletedSuffix.size());
  }
  if (auto image = image_of(sources, exe)) return *image;
  return ProgramFile{exe, running.st_dev, running.st_ino, false};
}

Result<void> check_program_replaceable(const ProgramFile& file) {
  struct stat info{};
  if (::lstat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != file.device || info.st_ino != file.inode) {
    return replaced_error(file.path);
  }
  // What an install does: create a new file in the folder, then rename it over the program's
  // name. The file itself is never written, so its own mode does not matter.
  const fs::path folder = file.path.parent_path();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(os_error(errno).context("the folder " + folder.string() +
                                                   " cannot be written by this user"));
  }
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0) {
    return std::unexpected(
        os_error(errno).context("Could not look at the folder " + folder.string()));
  }
  // In a sticky folder (as /tmp is) only the file's owner, the folder's owner or a process with
  // CAP_FOWNER may replace a name.
  const uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) != 0 && info.st_uid != me && dir.st_uid != me &&
      !has_capability(CAP_FOWNER)) {
    return fail("the folder " + folder.string() +
                    " lets only a file's owner replace it, and the program file " +
                    file.path.string() + " belongs to another user",
                ErrorCode::refused);
  }
  return {};
}

Result<void> check_program_bytes(std::string_view bytes) {
  const auto refuse = [](std::string_view what) {
    return fail("the update is not a program for this computer: " + std::string(what),
                ErrorCode::refused);
  };
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return refuse("it is not an ELF file");
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return refuse("it is not a 64-bit program");
  // Both machines this builds for are little-endian, so the fields below read as they stand.
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) return refuse("its byte order is not this machine's");
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return refuse("it is not an executable");
  if (header.e_machine != kElfMachine) return refuse("it is built for another processor");
  return {};
}

Result<Replacement> replace_program_file(const ProgramFile& file, std::string_view bytes) {
  const std::string what = "Could not replace " + file.path.string();
  if (auto fit = check_program_bytes(bytes); !fit)
    return std::unexpected(fit.error().context(what));
  const fs::path folder = file.path.parent_path();
  const std::string name = file.path.filename().string();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error(errno).context(what));
  // Held until the rename is done (the descriptor closes on return): a second install waits
  // here, then finds the new file in place.
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(os_error(errno).context(what + ": the folder could not be locked"));
    }
  }
  // A pipe, a link or anything else but a regular file at the name is not the program found at
  // the start: it is left alone, and opening it never waits.
  auto opened = open_regular_file(name, {}, dir.get());
  if (!opened && (opened.error().code == ErrorCode::not_found ||
                  opened.error().code == ErrorCode::invalid_input)) {
    return replaced_error(file.path);
  }
  if (!opened) return std::unexpected(opened.error().context(what));
  UniqueFd current = std::move(*opened);
  struct stat info{};
  if (::fstat(current.get(), &info) != 0) return std::unexpected(os_error(errno).context(what));
  if (holds(current.get(), info.st_size, bytes)) return Replacement::already_current;
  if (info.st_dev != file.device || info.st_ino != file.inode) return replaced_error(file.path);
  current.reset();
  if (auto written = write_and_rename(dir.get(), folder, name, bytes); !written) {
    return std::unexpected(written.error().context(what));
  }
  return Replacement::written;
}

Result<void> start_after_exit(const fs::path& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(os_error(errno).context("Could not start " + program.string()));
  }
  // Everything the child needs is made before fork: between fork and exec only async-signal-safe
  // calls are allowed in a process with threads.
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The read end sees end-of-file once every write end is closed, that is when this process has
  // ended (the write end is close-on-exec, so no program this one starts keeps it open).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(os_error(errno).context("Could not start " + program.string()));
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return std::unexpected(os_error(errno).context("Could not start " + program.string()));
  }
  if (child == 0) {
    // Only system calls from here on; the child ends through _exit, never through destructors.
    ::close(write_end.get());
    ::setsid();
    // The grandchild is nobody's child but init's: it outlives this process unwaited-for.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    char byte;
    for (;;) {
      ssize_t n = ::read(read_end.get(), &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  read_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("Could not start " + program.string() + ": the starter process failed",
                ErrorCode::io);
  }
  // The write end stays open on purpose until this process ends.
  (void)write_end.release();
  return {};
}

}  // namespace bv::platform
