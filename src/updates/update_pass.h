#pragma once
// One background update pass: whether it may run at all, the installed mods of both games, the
// API's latest releases for them, and the update of every mod that needs one, in order. The
// pass writes one diagnostic line per mod and one at its end, and hands its results and the
// error that stopped it to Updater::finish_pass, which chooses the delay until the next pass.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "account/environment.h"
#include "account/updater_error.h"
#include "net/url.h"
#include "updates/candidates.h"

namespace bv::updates {

// At most this many mod ids go into one api/mods/latest request.
inline constexpr std::size_t kLatestGroupSize = 1000;

// The latest releases of `mod_ids` (sorted, distinct), asked in consecutive groups of at most
// kLatestGroupSize, one request after the other; the first error ends it and discards the rest.
[[nodiscard]] account::UpdaterResult<std::vector<Latest>> fetch_latest(
    account::Account& account, account::Environment environment, const net::Url& api_base,
    std::span<const std::string> mod_ids);

// One pass; returns the delay until the next one. Never fails: a pass that is skipped (the
// local environment, updates off or suspended, nobody signed in) returns kPassInterval and
// leaves the status alone; any other ending goes through Updater::finish_pass, an exception
// that escapes the pass's work included (the pass error is then Other with the runtime's
// description of the failure).
[[nodiscard]] std::chrono::milliseconds run_update_pass(const UpdaterApp& app);

}  // namespace bv::updates
