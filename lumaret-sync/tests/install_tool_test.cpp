// `lumaret install` and `lumaret uninstall` as a process: exit codes, output, and installs killed
// with SIGKILL at random moments and run again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_fs_testutil.h"
#include "game_folder_testutil.h"
#include "lumaret/records.h"
#include "peers_testutil.h"
#include "release_testutil.h"
#include "tool_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::FileSpec;

using test::ToolRun;

class InstallTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<FileSpec> files;
    for (int i = 0; i < 60; ++i) {
      const std::string dir = "content/cars/demo/part" + std::to_string(i % 7) + "/";
      if (i % 3 == 0) {
        files.push_back({dir + "t" + std::to_string(i) + ".txt", test::text_bytes(2000 + i * 13, i),
                         Method::Deflate});
      } else {
        files.push_back({dir + "b" + std::to_string(i) + ".bin", test::random_bytes(1500 + i, i)});
      }
    }
    files.push_back({"content/cars/demo/big1.bin", test::random_bytes(200000, 500)});
    files.push_back({"content/cars/demo/big2.txt", test::text_bytes(200000, 501), Method::Deflate});
    files_ = files;
    auto r = test::build_release(files, "demo-mod", {"content/cars/demo"});
    test::write_release(r, dir_ / "archive.bin", dir_ / "manifest.json");
    server_ = std::make_unique<test::RangeServer>(dir_ / "archive.bin");
  }

  // Runs the tool; with `kill_after`, kills it with SIGKILL after that long (or when it ended).
  test::ToolRun tool(std::vector<std::string> args,
                     std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    return test::run_tool(std::move(args), dir_.path(), kill_after);
  }
  std::vector<std::string> install_args(const stdfs::path& root) const {
    return {"install",      "--profile",    "bv",        "--root",
            root.string(),  "--mod",        "demo-mod",  "--url",
            server_->url(), "--allow-host", "127.0.0.1", (dir_ / "manifest.json").string()};
  }

  test::TempDir dir_;
  std::vector<FileSpec> files_;
  std::unique_ptr<test::RangeServer> server_;
};

TEST_F(InstallTool, ExitCodesAndOutput) {
  const stdfs::path root = dir_ / "game";
  stdfs::create_directories(root);
  EXPECT_EQ(tool({"install", "--profile", "bv", "--root", root.string()}).exit_code, 2);
  auto args = install_args(root);
  // Index 2 holds the profile value "bv", so this swaps in an unknown profile while every other
  // argument stays valid.
  args[2] = "nope";
  EXPECT_EQ(tool(args).exit_code, 2);
  args = install_args(root);
  args.erase(args.begin() + 9, args.begin() + 11);  // no --allow-host
  EXPECT_EQ(tool(args).exit_code, 2);

  // A local file where the release puts one needs approval.
  test::write_file(root / "content/cars/demo/big1.bin", "the user's");
  // With one conflicting local file and no approval, the tool exits 1, reports the count on stderr
  // and writes nothing to stdout.
  auto r = tool(install_args(root));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "1 local file(s) need overwrite approval\n");
  EXPECT_EQ(r.out, "");
  args = install_args(root);
  args.push_back("--approve-all");
  // With --approve-all the same install succeeds silently, and the game folder then matches the
  // release exactly, the user's big1.bin included.
  r = tool(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::game_files(root), test::release_files(files_));

  // Uninstall removes every installed file and also the mod's root folder, not just its contents.
  r = tool({"uninstall", "--profile", "bv", "--root", root.string(), "--mod", "demo-mod"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(test::game_files(root).empty());
  EXPECT_FALSE(stdfs::exists(root / "content/cars/demo"));
  // The id holds a space, so it is refused before anything is touched, with exit code 1 rather
  // than the usage code 2.
  r = tool({"uninstall", "--profile", "bv", "--root", root.string(), "--mod", "bad id"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid manifest: bad mod id bad id\n");
}

// The game folder as compared here: every file and folder, state records without their times.
test::ComparedView settled_view(const stdfs::path& root) {
  return test::compared_view(test::TreeSnapshot::capture(root), true);
}

TEST_F(InstallTool, KilledAtRandomMomentsAndRunAgainEndsLikeAnUninterruptedInstall) {
  const stdfs::path reference = dir_ / "reference";
  stdfs::create_directories(reference);
  const auto t0 = Clock::now();
  auto r = tool(install_args(reference));
  // The duration of an uninterrupted install sets the upper end of the window in which kills are
  // drawn.
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto expected = settled_view(reference);

  // Kills while the process is still starting up test nothing: the moments are drawn from the
  // time after start-up.
  const auto s0 = Clock::now();
  (void)tool({});
  // A run with no arguments measures only the cost of starting the process.
  const auto startup = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s0);

  // A fresh seed each run; the scoped trace prints it with any failure so that failing round can
  // be reproduced.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The lower bound is the smaller of start-up and half the install, so the window still starts
  // inside the run when start-up is slow. The upper bound of 110% lets some kills land after the
  // install already ended. Example: startup 3000 and full 40000 give [3000, 44000]; startup 25000
  // gives [20000, 44000].
  std::uniform_int_distribution<long long> moment(std::min(startup.count(), full.count() / 2),
                                                  full.count() * 11 / 10);
  const auto start = Clock::now();
  int rounds = 0;
  // A few seconds of rounds, each one or two kills and a run to the end.
  while (rounds < 4 || Clock::now() - start < std::chrono::seconds(3)) {
    if (rounds == 40) break;
    const stdfs::path root = dir_ / ("round-" + std::to_string(rounds));
    stdfs::create_directories(root);
    // Either one or two killed runs before the final run, so a run that resumes a killed run can
    // itself be killed.
    const int kills = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < kills; ++k) {
      (void)tool(install_args(root), std::chrono::microseconds(moment(rng)));
    }
    r = tool(install_args(root));
    ASSERT_EQ(r.exit_code, 0) << "round " << rounds << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // The end state must equal the reference (times aside), and the state records must agree with
    // the files.
    ASSERT_EQ(settled_view(root), expected) << "round " << rounds;
    ASSERT_EQ(test::records_disagree(root), "") << "round " << rounds;
    // Each round gets a new folder, and the old one is removed so rounds do not pile up.
    stdfs::remove_all(root);
    ++rounds;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("kill_window_us",
                 std::to_string(startup.count()) + "-" + std::to_string(full.count()));
}

}  // namespace
}  // namespace lumaret
