/*
 * Runs one background update pass and returns the delay until the next one. The pass goes ahead
 * only when the environment has an API base, updates are not switched off, and a user is signed
 * in. It then sets `running`, lists installed mods on the blocking executor, asks the API for the
 * latest records of their sorted unique ids in groups, and updates each candidate in installed
 * order with one diag line each. Any error or exception ends the work early. finish_pass then gets
 * the results and the error.
 */
#include "updates/update_pass.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "account/sign_in.h"
#include "base/diag.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "updates/mod_api.h"
#include "updates/schedule.h"
#include "updates/updater.h"

namespace bv::updates {

using account::UpdaterError;

// Ids go out in POST groups of at most kLatestGroupSize. With 2k+1 ids and a group size of k, the
// requests carry k, k and 1 ids. Answers are joined in group order. Any failing group fails the
// whole fetch, and the records already received are dropped.
account::UpdaterResult<std::vector<Latest>> fetch_latest(account::Account& account,
                                                         account::Environment environment,
                                                         const net::Url& api_base,
                                                         std::span<const std::string> mod_ids) {
  // The relative path is resolved against api_base, whose path is "/", so the request goes to
  // "/api/mods/latest".
  auto url = net::Url::parse("api/mods/latest", &api_base);
  if (!url) return account::updater_fail(UpdaterError::other(url.error().text));
  std::vector<Latest> latest;
  for (std::size_t at = 0; at < mod_ids.size(); at += kLatestGroupSize) {
    const auto group = mod_ids.subspan(at, std::min(kLatestGroupSize, mod_ids.size() - at));
    json::Value ids = json::Value::array();
    ids.as_array().reserve(group.size());
    for (const std::string& id : group) ids.push_back(json::Value::string(id));
    json::Value body = json::Value::object();
    body.set("evoExternalLiveries", json::Value::boolean(true));
    body.set("modIds", std::move(ids));
    auto answer = api_request<std::vector<Latest>>(account, environment, "POST", *url, body);
    if (!answer) return account::updater_fail(std::move(answer.error()));
    // The first group's answer is moved in whole. Later answers are appended by moving their
    // elements.
    if (latest.empty()) {
      latest = std::move(*answer);
    } else {
      latest.insert(latest.end(), std::make_move_iterator(answer->begin()),
                    std::make_move_iterator(answer->end()));
    }
  }
  return latest;
}

namespace {

struct PassRun {
  std::vector<ModResult> results;
  std::optional<UpdaterError> error;
};

// The candidates in the order of the installed list. Each mod looks only at the first available
// record for its id, so one index of those records serves every mod.
std::vector<UpdateCandidate> candidates_of(const std::vector<UpdatableMod>& installed,
                                           const std::vector<Latest>& latest) {
  std::unordered_map<std::string_view, const Latest*> first_available;
  first_available.reserve(latest.size());
  for (const Latest& record : latest) {
    // try_emplace keeps the first available record per id and ignores later ones. Unavailable
    // records are never indexed, so an available record further on can still be chosen. The
    // string_view keys point into `latest` and are valid only while it lives.
    if (record.available) first_available.try_emplace(record.mod_id, &record);
  }
  std::vector<UpdateCandidate> candidates;
  for (const UpdatableMod& mod : installed) {
    auto found = first_available.find(mod.mod_id);
    if (found == first_available.end()) continue;
    // select_update_candidates sees only that one record. It may return nothing, for example when
    // the installed release is already the latest.
    if (auto c = select_update_candidates(mod, std::span(found->second, 1))) {
      candidates.push_back(std::move(*c));
    }
  }
  return candidates;
}

// From the listing to the last candidate; fills `run` as it goes.
void do_pass_work(const UpdaterApp& app, account::Environment environment, const net::Url& api_base,
                  PassRun& run) {
  // The listing runs on the blocking executor, and this pass waits for it to finish.
  auto listed = app.blocking->spawn([&app] { return app.list_installed_for_update(); }).wait();
  if (!listed) {
    run.error = UpdaterError::other(listed.error().text);
    return;
  }
  const std::vector<UpdatableMod>& installed = *listed;

  std::vector<Latest> latest;
  // With nothing installed, no API request is made, there are no candidates, and the pass finishes
  // with zero results.
  if (!installed.empty()) {
    std::vector<std::string> ids;
    ids.reserve(installed.size());
    for (const UpdatableMod& mod : installed) ids.push_back(mod.mod_id);
    // Sorting and removing duplicates means a mod installed in both games is asked for only once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto fetched = fetch_latest(*app.account, environment, api_base, ids);
    if (!fetched) {
      run.error = std::move(fetched.error());
      return;
    }
    latest = std::move(*fetched);
  }

  for (const UpdateCandidate& candidate : candidates_of(installed, latest)) {
    // Updates switched off meanwhile: the pass ends here as finished.
    if (app.updater->should_skip()) return;
    ModUpdate update = update_mod(app, environment, api_base, candidate);
    diag("Background update of {} to {}: {} {}", server_text(candidate.mod_id),
         server_text(candidate.version), outcome_name(update.result.outcome),
         server_text(update.result.message.value_or("")));
    run.results.push_back(std::move(update.result));
    // The stopping mod's result is recorded before the error ends the pass.
    if (update.stop) {
      run.error = std::move(update.stop);
      return;
    }
  }
}

}  // namespace

std::chrono::milliseconds run_update_pass(const UpdaterApp& app) {
  PassRun run;
  try {
    const account::Environment environment = app.current_environment();
    const std::optional<net::Url> api_base = app.api_base_url(environment);
    // These early returns skip finish_pass and the diag lines, so `running` is never set and the
    // status file is left unchanged.
    if (!api_base) return kPassInterval;
    if (app.updater->should_skip()) return kPassInterval;
    if (!account::signed_in_user(*app.account, environment)) return kPassInterval;
    {
      bv::MutexLock lock(app.updater->status_mutex);
      app.updater->status.running = true;
    }
    do_pass_work(app, environment, *api_base, run);
  } catch (...) {
    // Whatever escaped, the pass still ends through finish_pass: `running` never stays true.
    run.error = UpdaterError::other(runtime::detail::current_exception_text());
  }
  // "finished" counts every recorded result, including skipped and deferred ones. "stopped" prints
  // only the error's text.
  if (run.error) {
    diag("Background update check stopped: {}", server_text(run.error->text()));
  } else {
    diag("Background update check finished: {} update(s) attempted.", run.results.size());
  }
  return app.updater->finish_pass(run.error, std::move(run.results));
}

}  // namespace bv::updates
