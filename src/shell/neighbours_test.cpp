/*
 * Exercises the neighbour states and the routing of their commands without a running program.
 * `Commands` installs the routes into a handler whose task runner runs each task inline, so a
 * reply is set before `call` returns. Each test first calls a command before setup has created its
 * state, then creates the state with the `create_*` functions and checks the replies. The library
 * tests point HOME at a fresh temporary folder.
 */
#include "shell/neighbours.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/build_config.h"

namespace bv::shell {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // mkdtemp replaces the trailing X's of this buffer in place and returns it; `path` copies it
    // before the buffer goes out of scope.
    char pattern[] = "/tmp/bv-neighbours-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The neighbour commands routed as the program routes them, called by a website view of
// `origin`; task commands run on the calling thread.
struct Commands {
  // The routes are installed before any state exists, so the first call of each command in a test
  // finds no state and is rejected as not registered.
  Commands(const fs::path& dir, std::string origin) : app_update(dir), origin(std::move(origin)) {
    install_neighbour_commands(handler, states, app_update, blocking);
  }
  Result<std::string> call(const std::string& command, const std::string& payload) {
    // This stays as the result only if the handler never replies.
    Result<std::string> out = fail("no reply");
    // The label "website-1" is the one the program gives website views.
    handler.invoke({command, payload, false, "website-1", origin},
                   [&](Result<std::string> r) { out = std::move(r); });
    return out;
  }
  NeighbourStates states;
  updates::AppUpdate app_update;
  std::string origin;
  // Running the task inline and returning true makes every task command answer synchronously on
  // the calling thread.
  InvokeHandler handler{[](std::function<void()> task) {
    task();
    return true;
  }};
  runtime::Executor blocking;
};

TEST(NeighbourStates, GameFoldersFileDecidesWhetherStartUpGoesOn) {
  TempDir dir;
  NeighbourStates states;
  ASSERT_TRUE(create_library(states, dir.path)) << "a missing file is no error";
  EXPECT_TRUE(states.library);

  // A truncated JSON object makes create_library fail and leave the library unset.
  std::ofstream(dir.path / "game-folders.json") << "{\"BV\": ";
  NeighbourStates broken;
  auto r = create_library(broken, dir.path);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_FALSE(broken.library);

  // A bad updater.json is no error and is left as it is.
  std::ofstream(dir.path / "updater.json") << "not json";
  ASSERT_TRUE(create_updater(states, dir.path));
  std::ifstream in(dir.path / "updater.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
}

TEST(NeighbourStates, UpdaterCommandsReachTheirStatesOnceSetupCreatedThem) {
  TempDir dir;
  Commands commands(dir.path, build::kProductionOrigin);
  NeighbourStates& states = commands.states;
  auto call = [&](const std::string& command, const std::string& payload = "{}") {
    return commands.call(command, payload);
  };
  auto early = call("updater_status");
  ASSERT_FALSE(early);
  // `app_update` exists from construction, so app_update_status already answers null while the
  // updater is still missing.
  EXPECT_EQ(early.error().text, state_not_registered_text("Updater", "updater_status"));
  EXPECT_EQ(call("app_update_status").value_or("?"), "null");

  ASSERT_TRUE(create_updater(states, dir.path));
  std::vector<std::string> deleted;
  account::AccountOptions options;
  options.delete_credential = [&](std::string_view target) -> Result<void> {
    deleted.emplace_back(target);
    return {};
  };
  // The test's delete hook stands in for the credential store; create_account is expected to ask
  // it for three deletions.
  ASSERT_TRUE(create_account(states, "com.example.app", options));
  EXPECT_EQ(deleted.size(), 3u);
  EXPECT_EQ(call("updater_set_enabled", R"({"enabled":false})").value_or("?"), "null");
  auto status = call("updater_status");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_NE(status->find("\"enabled\":false"), std::string::npos) << *status;
  // Changing the enabled flag writes updater.json.
  EXPECT_TRUE(fs::exists(dir.path / "updater.json"));
}

TEST(NeighbourStates, LibraryCommandsRunOnTheBlockingPool) {
  TempDir dir;
  // Detection looks for Steam and the Saved Games folder below the home folder.
  const char* old_home = std::getenv("HOME");
  // HOME is restored at the end of the test only when it was set before.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", dir.path.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  Commands commands(dir.path, build::kStagingOrigin);
  NeighbourStates& states = commands.states;
  auto call = [&](const std::string& command, const std::string& payload) {
    return commands.call(command, payload);
  };
  EXPECT_EQ(call("sync_library", "{}").error().text,
            state_not_registered_text("Library", "sync_library"));

  const fs::path app_data = dir.path / "app";
  ASSERT_TRUE(create_library(states, app_data));
  // The expected root is built from the canonical temporary path, the form the reply carries.
  const std::string mods = (fs::canonical(dir.path) / "app/Saved Games/BVE/mods").string();
  EXPECT_EQ(call("sync_library", "{}").value_or("?"),
            R"({"automaticRoots":true,"evoExternalLiveries":true,"roots":{"BV_EVO":")" + mods +
                R"("},"installed":[],"jobs":[],"error":null})");
  // With a root already known for BV_EVO, the reply is that root as a JSON string.
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"BV_EVO"})").value_or("?"),
            "\"" + mods + "\"");

  int asked = 0;
  // The first dialog is cancelled, so the reply is null; the second throws, so the task ends
  // abnormally.
  states.folder_picker = [&](const std::string&) -> Result<std::optional<std::string>> {
    if (++asked == 1) return std::nullopt;
    throw std::runtime_error("the picker broke");
  };
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"BV"})").value_or("?"), "null");
  // Work that ends abnormally rejects the command with the runtime's description.
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"BV"})").error().text,
            "task failed: the picker broke");
  // Neither cancelled nor failed dialogs save a root.
  EXPECT_FALSE(fs::exists(app_data / "game-folders.json"));
  // Simulator names are case-sensitive: "bv" fails argument parsing. Only the fixed prefix of the
  // message is compared.
  EXPECT_EQ(call("sync_select_root", R"({"simulator":"bv"})").error().text.substr(0, 44),
            "invalid args `simulator` for command `sync_s");

  // Uninstall and cancel: success is null, a refusal its text.
  EXPECT_EQ(call("sync_uninstall", R"({"simulator":"BV_EVO","modId":"none"})").value_or("?"),
            "null");
  // BV has no root in this folder, so uninstalling there is refused.
  EXPECT_EQ(call("sync_uninstall", R"({"simulator":"BV","modId":"none"})").error().text,
            "Choose a game folder first.");
  EXPECT_EQ(call("sync_cancel", R"({"simulator":"BV_EVO","modId":"bad id","discard":false})")
                .value_or("?"),
            "null");
  // The same bad id passes without discard but is refused when the files are to be discarded.
  EXPECT_EQ(
      call("sync_cancel", R"({"simulator":"BV_EVO","modId":"bad id","discard":true})").error().text,
      "Invalid mod id.");
  // A missing `discard` field is an argument error, not a default.
  EXPECT_EQ(call("sync_cancel", R"({"simulator":"BV_EVO","modId":"m"})").error().text.substr(0, 41),
            "invalid args `discard` for command `sync_");
  // install_neighbour_commands filled in the install services it owns.
  EXPECT_EQ(states.installs.blocking, &commands.blocking);
  EXPECT_EQ(states.installs.allowed_hosts,
            (std::vector<std::string>{build::kModsDownloadHost, build::kBucketDownloadHost}));

  // The install command asks nobody on the local environment, which has no sign-in.
  account::AccountOptions options;
  options.delete_credential = [](std::string_view) -> Result<void> { return {}; };
  ASSERT_TRUE(create_account(states, "com.example.app", options));
  account::SignInHost host;
  host.current_environment = [] { return account::Environment::local; };
  // The install command is added to the same handler after the neighbour commands.
  install_account_commands(commands.handler, states, host);
  EXPECT_EQ(
      call("sync_install",
           R"({"simulator":"BV_EVO","modId":"m","releaseId":"r","fileId":null,"resume":false})")
          .error()
          .text,
      "Sign in to install mods.");

  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(NeighbourStates, OneFolderDialogAtATime) {
  TempDir dir;
  Commands commands(dir.path, build::kStagingOrigin);
  ASSERT_TRUE(create_library(commands.states, dir.path / "app"));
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
  // Waiting until the picker has been entered guarantees the first call holds the dialog flag
  // before the second call is made.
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
