#include "process_testutil.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace lumaret::test {

NamedSleeper::NamedSleeper(const std::filesystem::path& dir, const std::string& file_name,
                           const std::string& argv0) {
  namespace fs = std::filesystem;
  const fs::path exe = dir / file_name;
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  std::string arg0 = argv0.empty() ? exe.string() : argv0, seconds = "30";
  char* argv[] = {arg0.data(), seconds.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
}

void NamedSleeper::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace lumaret::test
