// The look-first pass that runs before the toolkit starts, as a ratio to a baseline measured in
// the same run on the same machine:
//
//   LookFirst   check_user_files(toolkit_files()) in a home folder with 50,000 files in the user's
//               icon and font folders: 25,000 fonts in 250 folders (half below
//               $XDG_DATA_HOME/fonts, half below ~/.fonts, one folder reached through a link), and
//               25,000 icons in 10 themes of 25 folders each, with 100 cursors per theme.
//               Baseline: `find` over what the pass reads, one process per round: it lists both
//               font folders whole and, of each theme, its index and its cursors folder, and tells
//               entries apart by the type their folder lists, as the pass does; neither looks at
//               each file on its own nor lists the icons, which are read only when drawn.
//               `pass_ms` is the pass's own time (goal: under 20 ms), `pass_cpu_ms` the processor
//               time it took; `find_ms` the baseline's time and `find_start_ms` that of `find` of
//               an empty folder, what starting the program costs; `vs_find` = pass time / (find_ms
//               - find_start_ms). The load average at the start is reported with it.
//   LookFirstCold  the same with the page, folder-entry and inode caches emptied before each side
//               (as after a reboot; only as root: otherwise it says it was skipped). `find`'s own
//               program is read in again before it is timed, so that both sides read only the tree
//               from the disk.
//
// Build: cmake --preset bench && cmake --build --preset bench --target look_first_bench
#include <benchmark/benchmark.h>

#include <ctime>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "bench_util.h"
#include "platform/linux/user_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void touch(const fs::path& p) { std::ofstream(p) << 'x'; }

// The home folder of both benchmarks, made once: GLib reads the home folder once per process.
struct Home {
  bv::testutil::TempDir tmp{"bv-look-first-bench"};
  int files = 0;
  std::vector<std::string> find{"find"};  // the baseline's command

  Home() {
    const fs::path home = tmp / "home";
    const fs::path data = home / ".local/share";
    // GLib reads these once, at first use: set before anything asks.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::unsetenv("XAUTHORITY");
    for (const fs::path& fonts : {data / "fonts", home / ".fonts"}) {
      for (int d = 0; d < 125; ++d) {
        const fs::path dir = fonts / ("family-" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f, ++files) touch(dir / ("face-" + std::to_string(f) + ".ttf"));
      }
      find.push_back(fonts.string());
    }
    // The pass follows this link to a folder it has walked already; `find` lists the link.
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
      find.push_back((theme / "index.theme").string());
      find.push_back((theme / "cursors").string());
    }
  }
};

Home& home() {
  static Home h;
  return h;
}

// Empties the page, folder-entry and inode caches of the whole machine, after writing back what
// is dirty. False when this process may not (only root may).
bool drop_caches() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The times of one round, summed over the rounds.
struct Sums {
  Clock::duration pass{}, find{}, find_start{};
  double pass_cpu_ms = 0;  // the pass's own processor time: what the load cannot stretch
};

// Both sides of one round, with the caches emptied before each when `cold`. `find` of an empty
// folder, timed just before it, is what starting `find` costs, which the pass in this process
// does not pay. False when the caches could not be emptied.
bool measure_round(bool cold, Sums& sums, std::optional<std::string>& failed) {
  const Home& h = home();
  const std::vector<std::string> start{"find", (h.tmp / "empty").string()};
  if (cold) {
    if (!drop_caches()) return false;
    bench::run_quiet(start);  // find's program, read in again
  }
  const auto s0 = Clock::now();
  bench::run_quiet(start);
  const auto t0 = Clock::now();
  bench::run_quiet(h.find);
  const auto t1 = Clock::now();
  if (cold && !drop_caches()) return false;
  timespec c0{}, c1{};
  const auto t2 = Clock::now();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  auto checked = bv::platform::check_user_files(bv::platform::toolkit_files());
  const auto t3 = Clock::now();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  sums.pass_cpu_ms += double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
  if (!checked) failed = checked.error().text;
  sums.find_start += t0 - s0;
  sums.find += t1 - t0;
  sums.pass += t3 - t2;
  return true;
}

void look_first(benchmark::State& state, bool cold) {
  const Home& h = home();
  fs::create_directories(h.tmp / "empty");
  const double load = bench::load_average();
  Sums sums;
  for (auto _ : state) {
    std::optional<std::string> failed;
    if (!measure_round(cold, sums, failed)) {
      state.SkipWithError("cold cache skipped: only root may empty the caches");
      return;
    }
    if (failed) {
      state.SkipWithError(failed->c_str());
      return;
    }
  }
  const double n = double(state.iterations());
  state.counters["vs_find"] = ms(sums.pass) / (ms(sums.find) - ms(sums.find_start));
  state.counters["pass_ms"] = ms(sums.pass) / n;
  state.counters["find_ms"] = ms(sums.find) / n;
  state.counters["find_start_ms"] = ms(sums.find_start) / n;
  state.counters["pass_cpu_ms"] = sums.pass_cpu_ms / n;
  state.counters["files"] = h.files;
  state.counters["load_average"] = load;
}

void BM_LookFirst(benchmark::State& state) { look_first(state, false); }
void BM_LookFirstCold(benchmark::State& state) { look_first(state, true); }

}  // namespace

// One repetition only: GLib reads the home folder once per process.
BENCHMARK(BM_LookFirst)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LookFirstCold)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
