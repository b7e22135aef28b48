#pragma once
// Test data shared by the engine's benchmarks, so that they measure the same kind of content.
// Incompressible bytes come from the engine's test support (`lumaret::test::random_bytes`).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Text-like data that deflates to about a third of its size.
inline std::string text_block(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"brake ",  "gear ", "tyre ", "lap ",    "grip ",  "apex ",
                                "sector ", "pit ",  "\n",    "12.345 ", "0.871 ", "camber "};
  std::mt19937 gen(seed);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    out += words[gen() % 12];
    if (gen() % 4 == 0) out += std::to_string(gen() % 100000);
  }
  out.resize(n);
  return out;
}

// Runs a program (no shell) with its standard output discarded and waits for it; its exit
// status (-1 when it did not exit normally). Throws when it cannot be started.
inline int run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The one-minute load average as the system reports it.
inline double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace bench
