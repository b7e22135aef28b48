#include "platform/program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/unique_fd.h"

namespace bv::platform {

namespace fs = std::filesystem;

std::string release_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release platform name for this architecture"
#endif
}

Result<fs::path> installed_program_path() {
  // An AppImage runs from a mount of its own; the file to replace is the image itself.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) {
    fs::path path(image);
    if (path.is_absolute()) return path;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()).context("Could not find the program file"));
  return exe;
}

Result<void> replace_program_file(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".new";
  AtomicWriteOptions options;
  options.sync_parent = true;
  options.executable = true;
  options.temp_path = temp;
  if (auto written = write_file_atomic(path, bytes, options); !written) {
    return std::unexpected(written.error().context("Could not replace " + path.string()));
  }
  return {};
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
    write_end.reset();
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
