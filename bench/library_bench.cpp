// The library listing that the website polls, as a ratio to a baseline measured in the same run
// on the same machine:
//
//   SyncLibrary   sync_library's work (detection, the scan of every game folder through the
//                 engine's listing and status, the records read for the display fields, the JSON
//                 answer) over a game folder with 1,000 installed mods of 5 files each.
//                 Baseline: `ls` of the same .lumaret/mods folder plus `cat` of all its records,
//                 two processes per round. `vs_ls_cat` = listing time / baseline time (goal:
//                 at most 3). The load average at the start is reported with it.
//
// Build: cmake --preset bench && cmake --build --preset bench --target library_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "bench_util.h"
#include "library/listing.h"
#include "lumaret/records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMods = 1000;
constexpr int kFilesPerMod = 5;

void BM_SyncLibrary(benchmark::State& state) {
  bv::testutil::TempDir tmp("bv-library-bench");
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  const fs::path game = tmp / "game";
  std::vector<std::string> cat{"cat"};
  for (int i = 0; i < kMods; ++i) {
    const std::string id = "mod-" + std::to_string(i);
    lumaret::State s;
    s.file_id = "file-" + id;
    s.release_id = "rel-" + id;
    s.version = "1.0." + std::to_string(i);
    s.roots = {"content/cars/" + id};
    for (int f = 0; f < kFilesPerMod; ++f) {
      const std::string path = "content/cars/" + id + "/part" + std::to_string(f) + ".bin";
      fs::create_directories((game / path).parent_path());
      std::ofstream(game / path) << path;
      s.files.push_back({path, path.size(), std::string(64, 'a'), 1});
    }
    if (!lumaret::write_json_atomic(lumaret::state_path(game, id), s)) {
      throw std::runtime_error("cannot write the state of " + id);
    }
    cat.push_back(lumaret::state_path(game, id).string());
  }
  const std::vector<std::string> ls{"ls", (game / ".lumaret/mods").string()};
  bv::library::Library library(tmp / "data/game-folders.json",
                               {{bv::library::Simulator::bv, game}});

  const double load = bench::load_average();
  Clock::duration listing{}, baseline{};
  std::size_t mods = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bench::run_quiet(ls);
    bench::run_quiet(cat);
    auto t1 = Clock::now();
    auto answer = bv::library::listing_json(bv::library::list_library(library));
    auto t2 = Clock::now();
    if (!answer || answer->find("\"error\":null") == std::string::npos) {
      state.SkipWithError("the listing failed");
      return;
    }
    mods = static_cast<std::size_t>(std::count(answer->begin(), answer->end(), '{')) - 2;
    baseline += t1 - t0;
    listing += t2 - t1;
  }
  state.counters["vs_ls_cat"] = std::chrono::duration<double>(listing).count() /
                                std::chrono::duration<double>(baseline).count();
  state.counters["listing_ms"] =
      std::chrono::duration<double, std::milli>(listing).count() / double(state.iterations());
  state.counters["ls_cat_ms"] =
      std::chrono::duration<double, std::milli>(baseline).count() / double(state.iterations());
  state.counters["mods"] = double(mods);
  state.counters["load_average"] = load;
}

}  // namespace

BENCHMARK(BM_SyncLibrary)->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
