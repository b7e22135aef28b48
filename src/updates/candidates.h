#pragma once
// Which installed mods a background pass updates, and the update of one of them: put off while
// its game runs, the release fetched as the signed-in device, installed through the library's
// background install (never asking the user), once more with a resuming ticket when the
// download link expired, and every ending turned into one ModResult.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "account/environment.h"
#include "account/updater_error.h"
#include "json/json.h"
#include "library/background_installs.h"
#include "library/simulator.h"
#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/profiles.h"
#include "lumaret/running.h"
#include "net/url.h"
#include "updates/status.h"

namespace bv::account {
class Account;
}
namespace bv::runtime {
class Executor;
}

namespace bv::updates {

class Updater;

inline constexpr std::string_view kGameRunningText =
    "The game is running. Retrying at the next check.";

// The API's newest release of one mod, an element of the api/mods/latest answer.
struct Latest {
  std::string mod_id;
  std::string release_id;
  std::string file_id;
  std::string version;
  bool available = false;

  friend bool operator==(const Latest&, const Latest&) = default;
};

using library::UpdatableMod;

// One mod to update.
struct UpdateCandidate {
  std::string mod_id;
  std::string release_id;
  std::string file_id;
  std::string version;
  library::Simulator simulator = library::Simulator::bv;

  friend bool operator==(const UpdateCandidate&, const UpdateCandidate&) = default;
};

// The library's background install: the engine's result, success or its Error.
using InstallForUpdate = std::function<lumaret::Result<void>(
    library::Simulator, const lumaret::Manifest&, const std::string& download_url)>;

// What the background updates use of the running program.
struct UpdaterApp {
  Updater* updater = nullptr;
  account::Account* account = nullptr;
  std::function<account::Environment()> current_environment;
  // The compiled-in API origins unless a test points them at its stand-in.
  std::function<std::optional<net::Url>(account::Environment)> api_base_url = account::api_base_url;
  // The runtime's blocking pool: the listing and every install run there.
  runtime::Executor* blocking = nullptr;
  std::function<std::vector<UpdatableMod>()> list_installed_for_update;
  InstallForUpdate install_for_update;
  std::function<bool(const lumaret::GameProfile&)> game_running = lumaret::game_running;
};

// The first record for the mod's id (exact bytes) that is available; a candidate when its file
// differs from the installed one or, for an interrupted install, is the one being installed.
// Later records for the same id are never looked at.
[[nodiscard]] std::optional<UpdateCandidate> select_update_candidates(
    const UpdatableMod& mod, std::span<const Latest> latest);

struct ModUpdate {
  ModResult result;
  // SignInNeeded, AccountRefused or RateLimited: the pass stops after this mod.
  std::optional<account::UpdaterError> stop;
};

// Updates one candidate. Every failure ends in the result; nothing escapes.
[[nodiscard]] ModUpdate update_mod(const UpdaterApp& app, account::Environment environment,
                                   const net::Url& api_base, const UpdateCandidate& candidate);

}  // namespace bv::updates

template <>
struct bv::json::Record<bv::updates::Latest> {
  using L = bv::updates::Latest;
  static constexpr std::string_view name = "Latest";
  static constexpr auto fields = std::tuple{
      field("modId", &L::mod_id), field("releaseId", &L::release_id), field("fileId", &L::file_id),
      field("version", &L::version), field("available", &L::available)};
};
