#pragma once
// Runs the `lumaret` tool as a process for the tests that check it from outside.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::test {

struct ToolRun {
  int exit_code = -1;  // -1: not started, or ended by a signal
  std::string out;
  std::string err;
};

// Runs the tool with `args` (no shell); standard output and error go through files in `scratch`.
// With `kill_after`, the tool is killed with SIGKILL after that long (or when it ended).
ToolRun run_tool(std::vector<std::string> args, const std::filesystem::path& scratch,
                 std::optional<std::chrono::microseconds> kill_after = std::nullopt);

// The tool running in the background, as a second process beside the test; killed with SIGKILL
// (as by a crash) and reaped by kill() or when the object ends.
class RunningTool {
 public:
  RunningTool(std::vector<std::string> args, const std::filesystem::path& scratch);
  ~RunningTool() { kill(); }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  [[nodiscard]] bool started() const { return pid_ > 0; }
  void kill();

 private:
  int pid_ = -1;
};

}  // namespace lumaret::test
