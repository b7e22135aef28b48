// The look-first pass that runs before the toolkit starts, as a ratio to a baseline measured in
// the same run on the same machine:
//
//   LookFirst   check_user_files(toolkit_files()) in a home folder with 50,000 files in the user's
//               icon and font folders: 25,000 fonts in 250 folders (half below
//               $XDG_DATA_HOME/fonts, half below ~/.fonts, one folder reached through a link), and
//               25,000 icons in 10 themes of 25 folders each, with 100 cursors per theme.
//               Baseline: `find` over the same four folders, links followed, one process per
//               round. `pass_ms` is the pass's own time (goal: under 20 ms), `pass_cpu_ms` the
//               processor time it took; `vs_find` = pass time / baseline time. The load average at
//               the start is reported with it.
//
// Build: cmake --preset bench && cmake --build --preset bench --target look_first_bench
#include <benchmark/benchmark.h>

#include <ctime>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "bench_util.h"
#include "platform/linux/user_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void touch(const fs::path& p) { std::ofstream(p) << 'x'; }

void BM_LookFirst(benchmark::State& state) {
  bv::testutil::TempDir tmp("bv-look-first-bench");
  const fs::path home = tmp / "home";
  const fs::path data = home / ".local/share";
  // GLib reads these once, at first use: set before anything asks.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::unsetenv("XAUTHORITY");
  int files = 0;
  for (const fs::path& fonts : {data / "fonts", home / ".fonts"}) {
    for (int d = 0; d < 125; ++d) {
      const fs::path dir = fonts / ("family-" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f, ++files) touch(dir / ("face-" + std::to_string(f) + ".ttf"));
    }
  }
  fs::create_directory_symlink(data / "fonts/family-0", home / ".fonts/linked");
  for (int t = 0; t < 10; ++t) {
    const fs::path theme =
        (t % 2 ? home / ".icons" : data / "icons") / ("theme-" + std::to_string(t));
    fs::create_directories(theme / "cursors");
    touch(theme / "index.theme");
    for (int c = 0; c < 100; ++c, ++files)
      touch(theme / "cursors" / ("cursor-" + std::to_string(c)));
    for (int d = 0; d < 25; ++d) {
      const fs::path dir = theme / ("48x48-" + std::to_string(d));
      fs::create_directories(dir);
      for (int i = 0; i < 96; ++i, ++files) touch(dir / ("icon-" + std::to_string(i) + ".png"));
    }
  }
  const std::vector<std::string> find{"find",
                                      "-L",
                                      (data / "fonts").string(),
                                      (home / ".fonts").string(),
                                      (data / "icons").string(),
                                      (home / ".icons").string()};
  const double load = bench::load_average();
  Clock::duration pass{}, baseline{};
  double cpu = 0;  // the pass's own processor time, in ms: what the load cannot stretch
  for (auto _ : state) {
    auto t0 = Clock::now();
    bench::run_quiet(find);
    auto t1 = Clock::now();
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    auto checked = bv::platform::check_user_files(bv::platform::toolkit_files());
    auto t2 = Clock::now();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    cpu += double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
    if (!checked) {
      state.SkipWithError(checked.error().text.c_str());
      return;
    }
    baseline += t1 - t0;
    pass += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["vs_find"] =
      std::chrono::duration<double>(pass).count() / std::chrono::duration<double>(baseline).count();
  state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(pass).count() / n;
  state.counters["find_ms"] = std::chrono::duration<double, std::milli>(baseline).count() / n;
  state.counters["pass_cpu_ms"] = cpu / n;
  state.counters["files"] = files;
  state.counters["load_average"] = load;
}

}  // namespace

// One repetition only: GLib reads the home folder once per process.
BENCHMARK(BM_LookFirst)->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
