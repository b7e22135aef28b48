/*
 * Test helpers built on /proc. NamedSleeper starts a renamed copy of /bin/sleep and waits until
 * /proc shows the new executable and command line. with_private_game swaps a profile's process
 * names for one unique to this test process, and thread_sleeps reads a thread's scheduler state.
 * NamedSleeper keeps the child's pid from the spawn until stop() kills and reaps it. The
 * constructor sets shown_ only after its polling sees both /proc checks match.
 */
#include "process_testutil.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/poll_testutil.h"

extern char** environ;

namespace lumaret::test {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

NamedSleeper::NamedSleeper(const std::filesystem::path& dir, const std::string& file_name,
                           const std::string& argv0) {
  namespace fs = std::filesystem;
  const fs::path exe = dir / file_name;
  // overwrite_existing lets a test reuse a file name in the same directory without the copy
  // failing.
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  std::string arg0 = argv0.empty() ? exe.string() : argv0, seconds = "600";
  char* argv[] = {arg0.data(), seconds.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
    // A failed spawn leaves pid_ at -1, so started() is false and stop() returns at once.
    pid_ = -1;
    return;
  }
  const std::string proc = "/proc/" + std::to_string(pid_);
  // /proc/<pid>/cmdline ends each argument with a NUL, so with arg0 "g.exe" it reads
  // "g.exe\0600\0".
  const std::string cmdline = arg0 + '\0' + seconds + '\0';
  // The /proc exe link names the fully resolved path, so any links in dir must be resolved before
  // comparing.
  const fs::path real_exe = fs::canonical(exe);
  shown_ = bv::testutil::poll_until([&] {
    std::error_code ec;
    return fs::read_symlink(proc + "/exe", ec) == real_exe &&
           read_all(proc + "/cmdline") == cmdline;
  });
}

void NamedSleeper::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Clearing the pid makes a later stop(), such as the destructor's, do nothing instead of
  // signalling the pid again.
  pid_ = -1;
}

GameProfile with_private_game(const GameProfile& profile) {
  // Both arrays are static so the views handed to the returned profile stay valid for the whole
  // program.
  static const std::string name = "LumaretPrivateGame" + std::to_string(::getpid()) + ".exe";
  static const std::string_view names[] = {name};
  return GameProfile{profile.allows, names};
}

bool thread_sleeps(pid_t tid) {
  // "pid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ")".
  const std::string stat = read_all("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The search is from the end, so a thread name that contains ") " cannot move the state field:
  // "7 (a) b) S 1" still yields S.
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace lumaret::test
