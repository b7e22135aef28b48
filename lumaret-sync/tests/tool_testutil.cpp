#include "tool_testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "peers_testutil.h"

extern char** environ;

namespace lumaret::test {

namespace {

// Starts the tool with `args`, its standard output and error going to files in `scratch`; the
// process id, or -1.
pid_t spawn_tool(std::vector<std::string> args, const std::filesystem::path& scratch) {
#ifdef LUMARET_TOOL
  args.insert(args.begin(), LUMARET_TOOL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The library's leaks are checked by the unit tests; a leak scan at every exit of the tool
  // would only multiply the run time of the tests that start it many times.
  std::vector<char*> env;
  std::string no_leak_scan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  }
  env.push_back(no_leak_scan.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, LUMARET_TOOL, &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
#else
  (void)args;
  (void)scratch;
  return -1;
#endif
}

}  // namespace

ToolRun run_tool(std::vector<std::string> args, const std::filesystem::path& scratch,
                 std::optional<std::chrono::microseconds> kill_after) {
  ToolRun r;
  const pid_t pid = spawn_tool(std::move(args), scratch);
  if (pid < 0) return r;
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(scratch / "stdout");
  r.err = read_file(scratch / "stderr");
  return r;
}

RunningTool::RunningTool(std::vector<std::string> args, const std::filesystem::path& scratch)
    : pid_(spawn_tool(std::move(args), scratch)) {}

void RunningTool::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace lumaret::test
