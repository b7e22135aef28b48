// A background update pass over 10,000 installed mods of which none has an update, as a ratio to
// a baseline measured in the same run against the same mod API stand-in:
//
//   UpdatePass   run_update_pass: the library's listing of one game folder with 10,000 installed
//                mods (each state record looked at once; as in every pass after the first, the
//                records, unchanged since they settled, come from the library's record cache,
//                and each mod's folder is looked for on the disk), ten api/mods/latest requests
//                of 1,000 ids as the signed-in device (a DPoP proof each; the access token
//                cached), the answers decoded and matched, finish_pass writing updater.json.
//                Baseline: one `curl` process sending the same ten requests (same bodies,
//                Authorization and pre-made DPoP proofs) over one connection.
//                `vs_curl` = pass time / baseline time (goal: at most 1.5). The load average at
//                the start is reported with it. `listing_ms` is the listing alone;
//                `first_listing_ms` the listing of a library that has read no record yet (the
//                first pass after the program starts).
//
// Build: cmake --preset bench && cmake --build --preset bench --target update_pass_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/access_token.h"
#include "account/dpop.h"
#include "account/testing/account_fixture.h"
#include "account/testing/memory_store.h"
#include "base/temp_dir_testutil.h"
#include "bench_util.h"
#include "library/background_installs.h"
#include "lumaret/records.h"
#include "lumaret/status.h"
#include "runtime/executor.h"
#include "updates/testing/mod_api_server.h"
#include "updates/update_pass.h"
#include "updates/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bv::account::Environment;

constexpr int kMods = 10000;

std::string mod_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "mod-%05d", i);
  return id;
}

void BM_UpdatePass(benchmark::State& state) {
  bv::testutil::TempDir tmp("bv-update-bench");
  ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmp.path() / "home/.local/share").c_str(), 1);

  // One game folder with 10,000 installed mods: their state records and root folders.
  const fs::path game = fs::canonical(tmp.path()) / "game";
  fs::create_directories(game / "content");
  std::ofstream(game / "bvs.exe") << "";
  std::vector<bv::updates::Latest> latest;
  for (int i = 0; i < kMods; ++i) {
    lumaret::State s;
    s.file_id = "file-" + mod_id(i);
    s.release_id = "rel-" + mod_id(i);
    s.version = "1.0";
    s.roots = {"content/cars/" + mod_id(i)};
    fs::create_directories(game / s.roots[0]);  // an installed mod's root is there
    if (!lumaret::write_json_atomic(lumaret::state_path(game, mod_id(i)), s)) {
      state.SkipWithError("cannot write a state record");
      return;
    }
    // Every answer holds the first thousand ids, each at its installed file: nothing to update.
    if (i < 1000) latest.push_back({mod_id(i), s.release_id, s.file_id, "1.0", true});
  }
  bv::library::Library library(tmp.path() / "data/game-folders.json",
                               {{bv::library::Simulator::bv, game}});

  bv::account::testing::IdentityServer identity;
  bv::updates::testing::ModApiServer api(identity);
  bv::account::testing::MemoryStore store;
  bv::account::AccountOptions options;
  options.credentials = store.store;
  auto account = bv::account::testing::test_account(identity, std::move(options));
  auto tokens = bv::account::testing::sign_in_tokens(*account, identity, Environment::production,
                                                     "bench-user");
  if (!tokens || !tokens->refresh_token ||
      !bv::account::store_saved_sign_in("bv-test", Environment::production,
                                        bv::account::Saved{*tokens->refresh_token, {"s", "N"}},
                                        account->credentials())) {
    state.SkipWithError("cannot sign in");
    return;
  }
  api.set_latest(bv::json::write(latest));

  auto updater = bv::updates::Updater::create(tmp.path() / "app").value();
  bv::runtime::Executor blocking;
  bv::updates::UpdaterApp app;
  app.updater = updater.get();
  app.account = account.get();
  app.current_environment = [] { return Environment::production; };
  app.api_base_url = [&api](Environment) -> std::optional<bv::net::Url> { return api.base(); };
  app.blocking = &blocking;
  app.list_installed_for_update = [&library] {
    return bv::library::list_installed_for_update(library);
  };
  app.install_for_update = [](bv::library::Simulator, const lumaret::Manifest&,
                              const std::string&) -> lumaret::Result<void> {
    return lumaret::fail(lumaret::Error::corrupt("no install expected"));
  };
  app.game_running = [](const lumaret::GameProfile&) { return false; };

  // The baseline's request bodies: the pass's own ten groups.
  std::vector<fs::path> bodies;
  for (int g = 0; g < kMods / 1000; ++g) {
    std::string body = R"({"evoExternalLiveries":true,"modIds":[)";
    for (int k = 0; k < 1000; ++k) body += (k ? ",\"" : "\"") + mod_id(g * 1000 + k) + "\"";
    body += "]}";
    bodies.push_back(tmp.path() / ("body-" + std::to_string(g) + ".json"));
    std::ofstream(bodies.back()) << body;
  }
  const fs::path ca = tmp.path() / "ca.pem";
  std::ofstream(ca) << identity.ca_pem();
  const auto url = bv::net::Url::parse(api.origin() + "/api/mods/latest").value();

  // Until the records have settled, a listing reads them again each time.
  std::this_thread::sleep_for(std::chrono::seconds(lumaret::RecordCache::kSettleSeconds + 1));
  (void)bv::updates::run_update_pass(app);  // the first access token and warm connections
  const double load = bench::load_average();
  Clock::duration pass{}, baseline{}, listing{};
  for (auto _ : state) {
    auto token = bv::account::access_token(*account, Environment::production);
    auto key = account->device_key();
    if (!token || !key) {
      state.SkipWithError("no token");
      return;
    }
    std::vector<std::string> curl{"curl", "-sS", "-f"};
    for (std::size_t g = 0; g < bodies.size(); ++g) {
      if (g) curl.push_back("--next");
      const std::string proof =
          bv::account::dpop_proof(**key, "POST", url, *token, std::nullopt).value();
      curl.insert(curl.end(), {"-o", "/dev/null", "--cacert", ca.string(), "-H",
                               "Authorization: DPoP " + *token, "-H", "DPoP: " + proof, "-H",
                               "Content-Type: application/json", "--data-binary",
                               "@" + bodies[g].string(), url.href()});
    }
    api.clear_log();
    auto t0 = Clock::now();
    if (bench::run_quiet(curl) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    auto t1 = Clock::now();
    std::fflush(stderr);
    (void)bv::updates::run_update_pass(app);
    auto t2 = Clock::now();
    std::size_t ok = 0;
    const auto log = api.log();
    for (const auto& r : log) ok += r.status == 200 ? 1 : 0;
    if (ok != 2 * bodies.size()) {
      std::string why =
          "requests answered 200: " + std::to_string(ok) + " of " + std::to_string(log.size());
      for (const auto& r : log) {
        if (r.status != 200) why += "; " + std::to_string(r.status) + " " + r.rejected.value_or("");
      }
      state.SkipWithError(why.c_str());
      return;
    }
    baseline += t1 - t0;
    pass += t2 - t1;
    // Of the pass: the library's listing alone (not part of the ratio).
    auto t3 = Clock::now();
    auto listed = bv::library::list_installed_for_update(library);
    listing += Clock::now() - t3;
    if (listed.size() != static_cast<std::size_t>(kMods)) {
      state.SkipWithError("the listing did not find every mod");
      return;
    }
  }
  Clock::duration first_listing{};
  {
    {
      bv::MutexLock lock(library.record_caches_mutex);
      library.record_caches.clear();
    }
    auto t0 = Clock::now();
    auto listed = bv::library::list_installed_for_update(library);
    first_listing = Clock::now() - t0;
    if (listed.size() != static_cast<std::size_t>(kMods)) {
      state.SkipWithError("the first listing did not find every mod");
      return;
    }
  }
  bv::MutexLock lock(updater->status_mutex);
  if (!updater->status.results.empty() || updater->status.last_error) {
    state.SkipWithError("the pass did not end cleanly");
    return;
  }
  state.counters["vs_curl"] =
      std::chrono::duration<double>(pass).count() / std::chrono::duration<double>(baseline).count();
  state.counters["pass_ms"] =
      std::chrono::duration<double, std::milli>(pass).count() / double(state.iterations());
  state.counters["curl_ms"] =
      std::chrono::duration<double, std::milli>(baseline).count() / double(state.iterations());
  state.counters["listing_ms"] =
      std::chrono::duration<double, std::milli>(listing).count() / double(state.iterations());
  state.counters["first_listing_ms"] =
      std::chrono::duration<double, std::milli>(first_listing).count();
  state.counters["load_average"] = load;
}

}  // namespace

BENCHMARK(BM_UpdatePass)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
