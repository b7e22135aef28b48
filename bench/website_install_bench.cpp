// A website install through the whole path against the engine's own command-line install of the
// same release, as a ratio measured in the same run on the same machine:
//
//   WebsiteInstall   a release of 2,000 files, 1 GiB of content (half stored random bytes, half
//                    deflated text), in a ZIP archive served by nginx on loopback. The website
//                    path: the install command as the signed-in device (the identity server and
//                    the mod API stand-in answer the manifest and the download ticket), the
//                    install slot, the library's checks and preview (no review is needed), the
//                    engine's install, until the job shows "complete". Baseline: `lumaret install`
//                    of the same manifest from the same URL into another empty game folder.
//                    `vs_lumaret` = website time / tool time (goal: at most 1.05); `api_s` is
//                    the part until the command answered (sign-in token, manifest, ticket).
//
// The two runs alternate, each into a fresh empty folder, so that neither finds the archive in
// the page cache more often than the other.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/testing/account_fixture.h"
#include "account/testing/memory_store.h"
#include "bench_util.h"
#include "json/value.h"
#include "library/install_jobs.h"
#include "library/library.h"
#include "lumaret/manifest.h"
#include "peers_testutil.h"
#include "release_testutil.h"
#include "runtime/executor.h"
#include "tool_testutil.h"
#include "updates/install_command.h"
#include "updates/testing/mod_api_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bv::library::Simulator;

constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileSize = (1ull << 30) / kFiles;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct World {
  lumaret::test::TempDir dir{"bv-website-install-bench"};
  lumaret::Manifest manifest;
  std::unique_ptr<lumaret::test::Nginx> nginx;
  std::string url;
  bv::account::testing::IdentityServer identity;
  std::unique_ptr<bv::updates::testing::ModApiServer> api;
  bv::account::testing::MemoryStore store;
  std::unique_ptr<bv::account::Account> account;
  bv::runtime::Executor blocking{{.name = "bv-bench-jobs"}};
  bv::library::InstallServices services;

  World() {
    std::vector<lumaret::test::FileSpec> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const bool text = i % 2 == 1;
      const auto seed = static_cast<std::uint32_t>(i * 7919);
      files.push_back(
          {"content/cars/bench/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin",
           text ? bench::text_block(kFileSize, seed) : lumaret::test::random_bytes(kFileSize, seed),
           text ? lumaret::Method::Deflate : lumaret::Method::Store});
    }
    {
      auto release = lumaret::test::build_zip_release(files, "bench-mod", {"content/cars/bench"});
      files.clear();
      fs::create_directories(dir.path() / "www");
      lumaret::test::write_release(release, dir.path() / "www/release.zip",
                                   dir.path() / "manifest.json");
      manifest = std::move(release.manifest);
    }
    nginx = std::make_unique<lumaret::test::Nginx>(dir.path() / "www");
    url = nginx->url("release.zip");

    if (!identity.ok()) throw std::runtime_error("the identity server did not start");
    api = std::make_unique<bv::updates::testing::ModApiServer>(identity);
    if (!api->ok()) throw std::runtime_error("the mod API stand-in did not start");
    bv::account::AccountOptions options;
    options.credentials = store.store;
    account = bv::account::testing::test_account(identity, std::move(options));
    auto tokens = bv::account::testing::sign_in_tokens(
        *account, identity, bv::account::Environment::production, "bench-user");
    if (!tokens || !tokens->refresh_token) throw std::runtime_error("the sign-in failed");
    if (!bv::account::store_saved_sign_in(
            "bv-test", bv::account::Environment::production,
            bv::account::Saved{*tokens->refresh_token, {"sub", "Bench"}}, account->credentials())) {
      throw std::runtime_error("the sign-in was not saved");
    }
    api->set_release(manifest.mod_id, manifest.release_id, lumaret::write_manifest(manifest), url);
    services.blocking = &blocking;
    services.allowed_hosts = {"127.0.0.1"};
  }

  fs::path fresh_folder(const std::string& name) {
    const fs::path folder = dir.path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder / "content");
    return fs::canonical(folder);
  }

  double tool_install() {
    const fs::path folder = fresh_folder("tool-game");
    const auto t0 = Clock::now();
    auto run = lumaret::test::run_tool(
        {"install", "--profile", "bv", "--root", folder.string(), "--mod", manifest.mod_id, "--url",
         url, "--allow-host", "127.0.0.1", (dir.path() / "manifest.json").string()},
        dir.path());
    const double seconds = seconds_since(t0);
    if (run.exit_code != 0) throw std::runtime_error("lumaret install failed: " + run.err);
    return seconds;
  }

  // Seconds until the command answered (the API's part), and in all.
  std::pair<double, double> website_install() {
    const fs::path folder = fresh_folder("website-game");
    bv::library::Library library(dir.path() / "game-folders.json",
                                 bv::library::Roots{{Simulator::bv, folder}});
    const auto t0 = Clock::now();
    auto started = bv::updates::sync_install(
        *account, library, services, bv::account::Environment::production, api->base(),
        {Simulator::bv, manifest.mod_id, manifest.release_id, std::nullopt, false});
    if (!started) throw std::runtime_error("sync_install failed: " + started.error().text);
    const double answered = seconds_since(t0);
    while (library.is_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = seconds_since(t0);
    bv::MutexLock lock(library.jobs_mutex);
    const auto& job = library.jobs.at({Simulator::bv, manifest.mod_id});
    if (job.phase != bv::library::JobPhase::complete) {
      throw std::runtime_error("the job ended " + bv::json::write(job.phase) + ": " +
                               job.error.value_or(""));
    }
    return {answered, seconds};
  }
};

void WebsiteInstall(benchmark::State& state) {
  static World world_instance;  // nginx and the peers stop when the program ends
  World* world = &world_instance;
  double tool = 0;
  double website = 0;
  double api = 0;
  for (auto _ : state) {
    const double t = world->tool_install();
    const auto [answered, w] = world->website_install();
    tool += t;
    website += w;
    api += answered;
    state.SetIterationTime(w);
  }
  state.counters["api_s"] = api / static_cast<double>(state.iterations());
  state.counters["lumaret_s"] = tool / static_cast<double>(state.iterations());
  state.counters["website_s"] = website / static_cast<double>(state.iterations());
  state.counters["vs_lumaret"] = website / tool;
  state.counters["load"] = bench::load_average();
}

BENCHMARK(WebsiteInstall)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
