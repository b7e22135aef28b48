/*
 * Tests any_process_running: first against a fake snapshot that counts its calls, to pin the
 * matching rules and when snapshots are taken, then against real processes started under names
 * unique to the run in a temporary folder.
 */
#include "lumaret/running.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "process_testutil.h"

namespace lumaret {
namespace {
namespace fs = std::filesystem;

TEST(Running, MatchesExecutableOrFirstArgumentIgnoringAsciiCase) {
  int snapshots = 0;
  // The second and third rows each have one empty name, so any match on them must come from the
  // other name.
  std::vector<ProcessNames> table = {{"bash", "bash"}, {"", "BVS.EXE"}, {"\u00C9.exe", ""}};
  ProcessSnapshot fake = [&]() -> std::optional<std::vector<ProcessNames>> {
    ++snapshots;
    return table;
  };
  auto running = [&](std::initializer_list<std::string_view> names) {
    return any_process_running(std::span<const std::string_view>(names.begin(), names.size()),
                               fake);
  };
  EXPECT_FALSE(running({}));
  EXPECT_EQ(snapshots, 0);  // an empty list takes no snapshot
  EXPECT_TRUE(running({"bvs.exe"}));
  EXPECT_TRUE(running({"other.exe", "Bash"}));
  // Names are compared whole: a trailing blank or a missing extension does not match.
  EXPECT_FALSE(running({"bvs.exe "}));
  EXPECT_FALSE(running({"bvs"}));
  EXPECT_FALSE(running({"\u00E9.exe"}));  // only ASCII letters ignore case
  EXPECT_TRUE(running({"\u00C9.EXE"}));
  EXPECT_EQ(snapshots, 6);  // a fresh snapshot at every call with names

  // A snapshot that fails gives false rather than an error.
  ProcessSnapshot broken = [] { return std::optional<std::vector<ProcessNames>>(); };
  std::string_view bvs[] = {"bvs.exe"};
  EXPECT_FALSE(any_process_running(bvs, broken));
}

using test::NamedSleeper;

class RunningProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumaret-running-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl becomes the created folder's path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Names unique to this run, so that parallel tests never see each other's processes.
    tag_ = std::to_string(::getpid());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string tag_;
};

TEST_F(RunningProcesses, SeesTheExecutableName) {
  const std::string name = "LumaretGame" + tag_ + ".exe";
  std::string lower = name;
  // The query is the lowercased name, so the match must ignore ASCII case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view names[] = {lower};
  NamedSleeper game(dir_, name, "sleep");  // argv[0] does not carry the name
  ASSERT_TRUE(game.started());
  EXPECT_TRUE(any_process_running(names));
  // Once the process is stopped, the same query must find nothing.
  game.stop();
  EXPECT_FALSE(any_process_running(names));
}

TEST_F(RunningProcesses, SeesAWindowsPathInTheFirstArgument) {
  const std::string name = "WineGame" + tag_ + ".exe";
  std::string_view names[] = {name};
  // The executable name cannot match here; only the last component of the Windows path in the
  // first argument equals the query.
  NamedSleeper game(dir_, "wine-preloader-" + tag_, "C:\\Games\\Sim\\" + name);
  ASSERT_TRUE(game.started());
  EXPECT_TRUE(any_process_running(names));
  // The real snapshot must succeed and list at least one process.
  auto snapshot = snapshot_processes();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->empty());
}

}  // namespace
}  // namespace lumaret
