/*
 * Picks the update for one installed mod from the API's newest-release records, then carries it
 * out. Every ending is folded into a ModResult, plus an optional error that stops the pass.
 * select_update_candidates reads the records in order and lets the first available one for the mod
 * decide. update_mod calls attempt: it checks the game, fetches the release as the account, runs
 * the install on the blocking pool, and maps API, runtime and engine errors to skipped, deferred
 * or failed outcomes.
 */
#include "updates/candidates.h"

#include "runtime/executor.h"
#include "updates/mod_api.h"

namespace bv::updates {

using account::UpdaterError;
using Kind = UpdaterError::Kind;

// Example: installed F1, no target. If the first available record has F2, the candidate is F2. If
// it has F1, there is none, and later records are not read.
std::optional<UpdateCandidate> select_update_candidates(const UpdatableMod& mod,
                                                        std::span<const Latest> latest) {
  for (const Latest& record : latest) {
    if (record.mod_id != mod.mod_id || !record.available) continue;
    // A target file means an interrupted install, and only that exact file qualifies, even if it
    // equals neither the installed file nor a newer one.
    const bool wanted = mod.target_file_id ? record.file_id == *mod.target_file_id
                                           : record.file_id != mod.installed_file_id;
    if (!wanted) return std::nullopt;
    return UpdateCandidate{mod.mod_id, record.release_id, record.file_id, record.version,
                           mod.simulator};
  }
  return std::nullopt;
}

namespace {

struct Outcome {
  UpdateOutcome outcome;
  std::optional<std::string> message;
  std::optional<UpdaterError> stop;
};

// ModUnavailable skips the mod and Other fails it. The three account-wide kinds fail it and also
// carry the error, so the pass stops.
Outcome from_api_error(const UpdaterError& error) {
  switch (error.kind()) {
    case Kind::ModUnavailable:
      return {UpdateOutcome::skipped, error.text(), std::nullopt};
    case Kind::Other:
      return {UpdateOutcome::failed, error.text(), std::nullopt};
    case Kind::SignInNeeded:
    case Kind::AccountRefused:
    case Kind::RateLimited:
      break;
  }
  return {UpdateOutcome::failed, error.text(), error};
}

Outcome attempt(const UpdaterApp& app, account::Environment environment, const net::Url& api_base,
                const UpdateCandidate& c) {
  const lumaret::GameProfile& profile =
      c.simulator == library::Simulator::bv ? lumaret::BV_PROFILE : lumaret::EVO_PROFILE;
  if (app.game_running(profile)) {
    return {UpdateOutcome::deferred, std::string(kGameRunningText), std::nullopt};
  }
  // At most two rounds. The second asks for a resuming ticket, and it runs only after the first
  // install reported UrlExpired.
  for (bool resume : {false, true}) {
    auto release = fetch_release(*app.account, environment, api_base, c.mod_id, c.release_id,
                                 c.file_id, resume);
    if (!release) return from_api_error(release.error());

    // wait() blocks until the pool has run the install, which is why `app` can be captured by
    // reference. The release is moved into the task.
    auto installed = app.blocking
                         ->spawn([&app, simulator = c.simulator, r = std::move(*release)] {
                           return app.install_for_update(simulator, r.manifest, r.download_url);
                         })
                         .wait();
    // The task ended abnormally (it threw, or the pool refused it): the runtime's text.
    if (!installed) return {UpdateOutcome::failed, installed.error().text, std::nullopt};
    if (*installed) return {UpdateOutcome::updated, std::nullopt, std::nullopt};
    const lumaret::Error& error = installed->error();
    switch (error.kind()) {
      case lumaret::ErrorKind::Busy:
      case lumaret::ErrorKind::GameRunning:
        return {UpdateOutcome::deferred, std::string(kGameRunningText), std::nullopt};
      case lumaret::ErrorKind::UrlExpired:
        // An expiry on the resumed round falls through to a failed result with the engine's text.
        if (!resume) continue;  // a new ticket that asks to resume, the game check not repeated
        break;
      default:
        break;
    }
    return {UpdateOutcome::failed, error.text(), std::nullopt};
  }
  return {UpdateOutcome::failed, lumaret::Error::url_expired().text(), std::nullopt};
}

}  // namespace

ModUpdate update_mod(const UpdaterApp& app, account::Environment environment,
                     const net::Url& api_base, const UpdateCandidate& candidate) {
  // The message and the stop error are moved into the result unchanged.
  Outcome o = attempt(app, environment, api_base, candidate);
  return ModUpdate{ModResult{candidate.simulator, candidate.mod_id, candidate.version, o.outcome,
                             std::move(o.message)},
                   std::move(o.stop)};
}

}  // namespace bv::updates
