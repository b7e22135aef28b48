#pragma once
// Test data shared by the engine's benchmarks, so that they measure the same kind of content.
// Incompressible bytes come from the engine's test support (`lumaret::test::random_bytes`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

// The floor of reading a JSON text: one pass that only finds its quotes.
inline std::size_t count_quotes(const std::string& doc) {
  std::size_t quotes = 0;
  const char* p = doc.data();
  const char* end = p + doc.size();
  while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p))))) {
    ++quotes;
    ++p;
  }
  return quotes;
}

// The one-minute load average as the system reports it.
inline double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The console table, then the ratios `print` writes from the time per iteration of every run:
// with --benchmark_repetitions the median stands for a benchmark, otherwise its single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::function<void(const RatioReporter&)> print)
      : print_(std::move(print)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool counts = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      if (!run.error_occurred && run.iterations > 0 && counts) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print_(*this);
  }

  // The time of `name` over the time of `base`, when both ran.
  [[nodiscard]] std::optional<double> ratio(const std::string& name,
                                            const std::string& base) const {
    const auto a = times_.find(name), b = times_.find(base);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

 private:
  std::function<void(const RatioReporter&)> print_;
  std::map<std::string, double> times_;
};

// Runs the benchmarks the command line names with `reporter`.
inline int run_with(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
