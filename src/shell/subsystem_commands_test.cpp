#include "shell/subsystem_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/poll_testutil.h"
#include "base/temp_dir_testutil.h"
#include "config/build_config.h"

namespace bv::shell {
namespace {
namespace fs = std::filesystem;

using testutil::TempDir;

// The subsystems' commands routed as the program routes them, called by a website view of
// `origin` within a connection of `environment`; task commands run on the calling thread.
struct Commands {
  Commands(const fs::path& dir, std::string origin, Environment environment,
           std::function<std::optional<net::Url>(account::Environment)> api_base_url =
               account::api_base_url)
      : app_update(dir), origin(std::move(origin)), environment(environment) {
    install_library_commands(handler, states, blocking, std::move(api_base_url));
    install_update_commands(handler, states, app_update);
  }
  Result<std::string> call(const std::string& command, const std::string& payload) {
    Result<std::string> out = fail("no reply", ErrorCode::other);
    handler.invoke({command, payload, false, "website-1", origin},
                   [&](Result<std::string> r) { out = std::move(r); });
    return out;
  }
  SubsystemStates states;
  updates::AppUpdate app_update;
  std::string origin;
  Environment environment;
  runtime::Executor blocking;
  InvokeHandler handler{[](std::function<void()> task) {
                          task();
                          return true;
                        },
                        [this](std::function<Result<std::string>()> work) {
                          return blocking.spawn(std::move(work)).wait();
                        },
                        [this] { return environment; }};
};

TEST(SubsystemCommands, GameFoldersFileDecidesWhetherStartUpGoesOn) {
  TempDir dir("bv-subsystems");
  SubsystemStates states;
  ASSERT_TRUE(create_library(states, dir.path())) << "a missing file is no error";
  EXPECT_TRUE(states.library);

  // A damaged file is moved aside, beside earlier copies and whatever holds their names: nothing
  // there stops start-up.
  std::ofstream(dir.path() / "game-folders.json") << "{\"BV\": ";
  SubsystemStates damaged;
  ASSERT_TRUE(create_library(damaged, dir.path()));
  EXPECT_TRUE(damaged.library);
  EXPECT_TRUE(fs::exists(dir.path() / "game-folders.json.damaged"));
  std::ofstream(dir.path() / "game-folders.json") << "{\"BV\": ";
  fs::remove(dir.path() / "game-folders.json.damaged");
  fs::create_directories(dir.path() / "game-folders.json.damaged/occupied");
  SubsystemStates again;
  ASSERT_TRUE(create_library(again, dir.path()));
  EXPECT_TRUE(again.library);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "game-folders.json.damaged.2"));

  // A bad updater.json is no error and is left as it is.
  std::ofstream(dir.path() / "updater.json") << "not json";
  ASSERT_TRUE(create_updater(states, dir.path()));
  std::ifstream in(dir.path() / "updater.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
}

TEST(SubsystemCommands, UpdaterCommandsReachTheirStatesOnceSetupCreatedThem) {
  TempDir dir("bv-subsystems");
  Commands commands(dir.path(), build::kProductionOrigin, Environment::production);
  SubsystemStates& states = commands.states;
  auto call = [&](const std::string& command, const std::string& payload = "{}") {
    return commands.call(command, payload);
  };
  auto early = call("updater_status");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, state_not_registered_text("Updater", "updater_status"));
  EXPECT_EQ(call("app_update_status").value_or("?"), "null");

  ASSERT_TRUE(create_updater(states, dir.path()));
  // The older names are removed on the account's own pool, while the start goes on.
  std::atomic<int> deleted = 0;
  account::AccountOptions options;
  options.delete_credential = [&](std::string_view) -> Result<void> {
    ++deleted;
    return {};
  };
  ASSERT_TRUE(create_account(states, "com.example.app", options));
  EXPECT_TRUE(bv::testutil::poll_until([&] { return deleted.load() == 3; }));
  EXPECT_EQ(call("updater_set_enabled", R"({"enabled":false})").value_or("?"), "null");
  auto status = call("updater_status");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_NE(status->find("\"enabled\":false"), std::string::npos) << *status;
  EXPECT_TRUE(fs::exists(dir.path() / "updater.json"));
}

TEST(SubsystemCommands, LibraryCommandsRunOnTheBlockingPool) {
  TempDir dir("bv-subsystems");
  // Detection looks for Steam and the Saved Games folder below the home folder.
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  // No mod API anywhere: the install command asks nobody.
  Commands commands(dir.path(), build::kStagingOrigin, Environment::staging,
                    [](account::Environment) { return std::nullopt; });
  SubsystemStates& states = commands.states;
  auto call = [&](const std::string& command, const std::string& payload) {
    return commands.call(command, payload);
  };
  EXPECT_EQ(call("sync_library", "{}").error().text,
            state_not_registered_text("Library", "sync_library"));

  const fs::path app_data = dir.path() / "app";
  ASSERT_TRUE(create_library(states, app_data));
  // The second simulator's Proton prefix, as its first start leaves it, in the default Steam.
  const fs::path saved_games = fs::canonical(dir.path()) /
                               ".local/share/Steam/steamapps/compatdata" / build::kSteamAppIdEvo /
                               "pfx/drive_c/users/steamuser/Saved Games";
  fs::create_directories(saved_games);
  const std::string mods = (saved_games / "BVE/mods").string();
  EXPECT_EQ(call("sync_library", "{}").value_or("?"),
            R"({"automaticRoots":true,"evoExternalLiveries":true,"roots":{"BV_EVO":")" + mods +
                R"("},"installed":[],"jobs":[],"error":null})");
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"BV_EVO"})").value_or("?"),
            "\"" + mods + "\"");

  int asked = 0;
  states.folder_picker = [&](const std::string&) -> Result<std::optional<std::string>> {
    if (++asked == 1) return std::nullopt;
    throw std::runtime_error("the picker broke");
  };
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"BV"})").value_or("?"), "null");
  // Work that ends abnormally rejects the command with the runtime's description.
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"BV"})").error().text,
            "task failed: the picker broke");
  EXPECT_FALSE(fs::exists(app_data / "game-folders.json"));
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"bv"})").error().text.substr(0, 44),
            "invalid args `simulator` for command `sync_s");

  // Uninstall and cancel: success is null, a refusal its text.
  EXPECT_EQ(call("sync_uninstall", R"({"simulator":"BV_EVO","modId":"none"})").value_or("?"),
            "null");
  EXPECT_EQ(call("sync_uninstall", R"({"simulator":"BV","modId":"none"})").error().text,
            "Choose a game folder first.");
  EXPECT_EQ(call("sync_cancel", R"({"simulator":"BV_EVO","modId":"bad id","discard":false})")
                .value_or("?"),
            "null");
  EXPECT_EQ(
      call("sync_cancel", R"({"simulator":"BV_EVO","modId":"bad id","discard":true})").error().text,
      "Invalid mod id.");
  EXPECT_EQ(call("sync_cancel", R"({"simulator":"BV_EVO","modId":"m"})").error().text.substr(0, 41),
            "invalid args `discard` for command `sync_");
  EXPECT_EQ(states.installs.blocking, &commands.blocking);
  EXPECT_EQ(states.installs.allowed_hosts,
            (std::vector<std::string>{build::kModsDownloadHost, build::kBucketDownloadHost}));

  // The install command is the library's; without a mod API there is nothing to install from.
  account::AccountOptions options;
  options.delete_credential = [](std::string_view) -> Result<void> { return {}; };
  ASSERT_TRUE(create_account(states, "com.example.app", options));
  EXPECT_EQ(
      call("sync_install",
           R"({"simulator":"BV_EVO","modId":"m","releaseId":"r","fileId":null,"resume":false})")
          .error()
          .text,
      "Sign in to install mods.");

  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(SubsystemCommands, OneFolderDialogAtATime) {
  TempDir dir("bv-subsystems");
  Commands commands(dir.path(), build::kStagingOrigin, Environment::staging);
  ASSERT_TRUE(create_library(commands.states, dir.path() / "app"));
  std::promise<void> shown;
  std::promise<void> answered;
  std::shared_future<void> answer = answered.get_future().share();
  int asked = 0;
  commands.states.folder_picker = [&](const std::string&) -> Result<std::optional<std::string>> {
    if (++asked == 1) {
      shown.set_value();
      answer.wait();
    }
    return std::nullopt;
  };
  const std::string payload = R"({"simulator":"BV"})";
  std::thread first(
      [&] { EXPECT_EQ(commands.call("sync_select_root", payload).value_or("?"), "null"); });
  shown.get_future().wait();
  // Refused at once while the dialog is open, without reaching the picker.
  EXPECT_EQ(commands.call("sync_select_root", payload).error().text, kFolderDialogOpen);
  EXPECT_EQ(asked, 1);
  answered.set_value();
  first.join();
  // Closed: the next call opens a dialog again.
  EXPECT_EQ(commands.call("sync_select_root", payload).value_or("?"), "null");
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace bv::shell
