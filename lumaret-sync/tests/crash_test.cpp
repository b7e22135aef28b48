// Crash safety of install, update and uninstall, by replaying every prefix of their file
// changes.
//
// Each operation is run once to count its changes. Then, for every prefix length k, it runs again
// on a fresh copy of the folder with a file layer that refuses every change from the k-th on.
// Two crashes are judged from there: the process dying at that point (the disk as it is), and a
// power cut at that point (unflushed file data and unflushed folder entries lost). Right after
// the crash the game folder and the records must hold exactly the old or exactly the new
// release (or a complete pending commit; an uninstall may have deleted part of the files its
// record still names), and after the next run of the same operation exactly what an
// uninterrupted run leaves, with every record agreeing with the disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "commit_checks.h"
#include "faulty_fs_testutil.h"
#include "game_folder_testutil.h"
#include "lumaret/install.h"
#include "lumaret/records.h"
#include "lumaret/uninstall.h"
#include "peers_testutil.h"
#include "release_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using test::FileSpec;
using test::TreeSnapshot;

const std::string kMod = "demo-mod";

using View = test::ComparedView;

// A scratch folder for the hundreds of game folders of these tests. It lies in memory when the
// system offers a memory file system: crashes are simulated by the file layer, so the real
// disk's flushes would only cost time.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    stdfs::path base = "/dev/shm";
    if (!stdfs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      base = stdfs::temp_directory_path();
    }
    std::string tmpl = (base / "lumaret-crash-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  stdfs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

struct Scenario {
  std::string name;
  bool uninstall = false;
  std::function<Result<void>(const stdfs::path&)> run;
  // The error of an operation that the checks before the commit refuse; empty when it succeeds.
  std::string refusal;
  TreeSnapshot before;
  TreeSnapshot after;
  std::size_t changes = 0;
};

class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One processor: one staging worker with one buffer instead of several per install, which
    // keeps the hundreds of installs here short.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu() < 0 ? 0 : ::sched_getcpu()), &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    // The commits here share their few staged files and renames out among threads, as the
    // commit of a large release does, so that every prefix of those runs is judged too.
    detail::commit_items_per_run = 1;
    dir_ = new ScratchDir;
    const std::vector<std::string> roots = {"content/cars/demo", "content/shared"};
    std::vector<FileSpec> b = {{"content/shared/x.ini", "x of mod b"},
                               {"content/shared/y.ini", "y of mod b"}};
    std::vector<FileSpec> v1 = {
        {"content/cars/demo/data/a.bin", test::random_bytes(20000, 1)},
        {"content/cars/demo/data/b.txt", test::text_bytes(30000, 2), Method::Deflate, 300000},
        {"content/cars/demo/c.txt", test::text_bytes(5000, 3)},
        {"content/cars/demo/old/gone.txt", "obsolete in the update"},
        {"content/cars/demo/empty.txt", ""},
    };
    std::vector<FileSpec> v2 = {
        v1[0],
        {"content/cars/demo/data/b.txt", test::text_bytes(31000, 4), Method::Deflate},
        {"content/cars/demo/c2.txt", v1[2].content},  // moved: copied from the old name
        v1[4],
        {"content/cars/demo/new/d.bin", test::random_bytes(7000, 5)},
        {"content/shared/x.ini", "x taken over by demo"},
    };
    // v1 with a file whose name no Linux folder takes.
    const std::string long_name = "content/cars/demo/" + std::string(300, 'n');
    std::vector<FileSpec> v_long = v1;
    v_long.push_back({long_name, "too long a name"});
    auto rb = test::build_release(b, "mod-b", {"content/shared"});
    auto r1 = test::build_release(v1, kMod, roots);
    auto r2 = test::build_release(v2, kMod, roots);
    r2.manifest.release_id = "rel-2";
    r2.manifest.file_id = "file-2";
    auto r_long = test::build_release(v_long, kMod, roots);
    r_long.manifest.release_id = "rel-long";
    r_long.manifest.file_id = "file-long";
    auto shelf = test::shelve({rb, r1, r2, r_long});
    test::write_file(*dir_ / "archive.bin", shelf.archive);
    server_ = new test::RangeServer(*dir_ / "archive.bin");
    const std::string url = server_->url();
    const Manifest mb = shelf.manifests[0], m1 = shelf.manifests[1], m2 = shelf.manifests[2],
                   m_long = shelf.manifests[3];

    auto request = [](std::vector<OwnedPath> takeovers) {
      InstallRequest r;
      r.allowed_hosts = {"127.0.0.1"};
      r.approved_takeovers = std::move(takeovers);
      r.approved_overwrites.emplace();
      return r;
    };
    // The starting folder: a user's own file and mod-b installed.
    const stdfs::path start = *dir_ / "start";
    test::write_file(start / "content/readme-user.txt", "not a mod's file");
    auto ok = install(BV_PROFILE, start, "mod-b", mb, url, request({}));
    ASSERT_TRUE(ok) << ok.error().text();

    scenarios_ = new std::vector<Scenario>;
    scenarios_->push_back({"install", false, [=](const stdfs::path& root) {
                             return install(BV_PROFILE, root, kMod, m1, url, request({}));
                           }});
    scenarios_->push_back({"update", false, [=](const stdfs::path& root) {
                             return install(BV_PROFILE, root, kMod, m2, url,
                                            request({{"content/shared/x.ini", "mod-b"}}));
                           }});
    scenarios_->push_back({"uninstall", true, [](const stdfs::path& root) {
                             return uninstall(BV_PROFILE, root, kMod);
                           }});
    // Each scenario starts where the one before it ends, on an uninterrupted run.
    TreeSnapshot tree = TreeSnapshot::capture(start);
    for (Scenario& s : *scenarios_) {
      s.before = tree;
      const stdfs::path root = *dir_ / ("reference-" + s.name);
      s.before.restore(root);
      test::CrashingFileOps counter(root);
      {
        fs::ScopedFileOps scoped(counter);
        auto r = s.run(root);
        ASSERT_TRUE(r) << s.name << ": " << r.error().text();
      }
      s.changes = counter.changes();
      s.after = tree = TreeSnapshot::capture(root);
      ASSERT_EQ(test::records_disagree(root), "") << s.name;
    }

    // Operations that the checks before the commit refuse end with nothing decided, wherever
    // they are interrupted: a first install with a name too long for the folder, and an update
    // that would delete a file behind a link (the user moved the folder elsewhere and linked it
    // back).
    Scenario too_long{"install-too-long", false, [=](const stdfs::path& root) {
                        return install(BV_PROFILE, root, kMod, m_long, url, request({}));
                      }};
    too_long.refusal = long_name + " is a name or path too long for its folder";
    too_long.before = scenarios_->at(0).before;
    Scenario linked{"update-delete-behind-link", false, [=](const stdfs::path& root) {
                      return install(BV_PROFILE, root, kMod, m2, url,
                                     request({{"content/shared/x.ini", "mod-b"}}));
                    }};
    linked.refusal = "content/cars/demo/old/gone.txt passes through a link inside the game folder";
    linked.before = scenarios_->at(1).before;
    {
      const std::string folder = "content/cars/demo/old";
      const stdfs::path elsewhere = *dir_ / "elsewhere";
      TreeSnapshot moved;
      for (auto it = linked.before.nodes.begin(); it != linked.before.nodes.end();) {
        if (it->first.starts_with(folder + "/")) {
          moved.nodes.emplace(it->first.substr(folder.size() + 1), it->second);
          it = linked.before.nodes.erase(it);
        } else {
          ++it;
        }
      }
      moved.restore(elsewhere);
      linked.before.nodes[folder] = TreeSnapshot::Node{.link = elsewhere.string()};
    }
    for (Scenario s : {too_long, linked}) {
      const stdfs::path root = *dir_ / ("reference-" + s.name);
      s.before.restore(root);
      test::CrashingFileOps counter(root);
      {
        fs::ScopedFileOps scoped(counter);
        auto r = s.run(root);
        ASSERT_FALSE(r) << s.name;
        ASSERT_EQ(r.error().text(), s.refusal) << s.name;
      }
      s.changes = counter.changes();
      s.after = TreeSnapshot::capture(root);
      scenarios_->push_back(std::move(s));
    }
  }
  static void TearDownTestSuite() {
    detail::commit_items_per_run = detail::kCommitItemsPerRun;
    delete scenarios_;
    delete server_;
    delete dir_;
  }

  // Right after a crash: the old or the new release, a pending commit, or (uninstall only)
  // part of the recorded files deleted while the record still names them all.
  static void expect_old_or_new(const Scenario& s, const stdfs::path& root) {
    const stdfs::path pending = commit_path(job_dir(root, kMod));
    if (!s.refusal.empty()) {
      EXPECT_FALSE(stdfs::exists(pending)) << "a refused commit was decided";
    }
    if (stdfs::exists(pending)) {
      EXPECT_TRUE(parse_commit(test::read_file(pending))) << "a torn commit.json";
      return;
    }
    const View now = test::compared_view(TreeSnapshot::capture(root), false);
    const View old = test::compared_view(s.before, false),
               fresh = test::compared_view(s.after, false);
    if (now == old || now == fresh) {
      EXPECT_EQ(test::records_disagree(root), "");
      return;
    }
    ASSERT_TRUE(s.uninstall) << "neither the old nor the new release";
    for (const auto& [path, content] : now) {
      auto it = old.find(path);
      ASSERT_TRUE(it != old.end() && it->second == content) << path << " is not of the old tree";
    }
    for (const auto& [path, content] : fresh) {
      EXPECT_EQ(now.count(path), 1u) << path << " is gone, but the uninstall keeps it";
    }
    const std::string state = ".lumaret/mods/" + kMod + ".json";
    EXPECT_EQ(now.count(state), 1u) << "files are left without the record that names them";
  }

  // After the next run of the operation: exactly what an uninterrupted run leaves.
  static void expect_completed(const Scenario& s, const stdfs::path& root) {
    auto r = s.run(root);
    if (!s.refusal.empty()) {
      // Refused again, with the game folder and the records as before; only the job folder,
      // which a later install resumes from, holds more.
      ASSERT_FALSE(r) << "the refused operation succeeded";
      EXPECT_EQ(r.error().text(), s.refusal);
      EXPECT_FALSE(stdfs::exists(commit_path(job_dir(root, kMod))));
      EXPECT_EQ(test::compared_view(TreeSnapshot::capture(root), false),
                test::compared_view(s.before, false));
      EXPECT_EQ(test::records_disagree(root), "");
      return;
    }
    ASSERT_TRUE(r) << "the next run failed: " << r.error().text();
    EXPECT_EQ(test::compared_view(TreeSnapshot::capture(root), true),
              test::compared_view(s.after, true));
    EXPECT_EQ(test::records_disagree(root), "");
  }

  static void crash_at_every_change(const Scenario& s) {
    const stdfs::path base = *dir_ / s.name;
    TreeSnapshot last_cut;
    ASSERT_GT(s.changes, 0u);
    // Threads make the count vary a little between runs; a few more prefixes cover that.
    for (std::size_t k = 0; k <= s.changes + 2; ++k) {
      SCOPED_TRACE(s.name + ", crash after " + std::to_string(k) + " of " +
                   std::to_string(s.changes) + " changes");
      const stdfs::path killed = base / ("killed-" + std::to_string(k));
      s.before.restore(killed);
      test::CrashingFileOps ops(killed, k);
      {
        fs::ScopedFileOps scoped(ops);
        (void)s.run(killed);
      }
      ASSERT_FALSE(ops.outside_root());
      // The recording must describe exactly what happened on the disk.
      ASSERT_EQ(test::compared_view(ops.current_view(s.before), true),
                test::compared_view(TreeSnapshot::capture(killed), true));

      const stdfs::path cut = base / ("power-cut-" + std::to_string(k));
      ops.power_cut_view(s.before).restore(cut);
      {
        SCOPED_TRACE("process killed");
        expect_old_or_new(s, killed);
        expect_completed(s, killed);
      }
      {
        SCOPED_TRACE("power cut");
        expect_old_or_new(s, cut);
        expect_completed(s, cut);
      }
      stdfs::remove_all(killed);
      stdfs::remove_all(cut);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  static ScratchDir* dir_;
  static test::RangeServer* server_;
  static std::vector<Scenario>* scenarios_;
};

ScratchDir* CrashTest::dir_ = nullptr;
test::RangeServer* CrashTest::server_ = nullptr;
std::vector<Scenario>* CrashTest::scenarios_ = nullptr;

TEST_F(CrashTest, FirstInstall) { crash_at_every_change(scenarios_->at(0)); }
TEST_F(CrashTest, UpdateWithTakeoverMoveAndDeletes) { crash_at_every_change(scenarios_->at(1)); }
TEST_F(CrashTest, Uninstall) { crash_at_every_change(scenarios_->at(2)); }
TEST_F(CrashTest, RefusedInstallWithANameTooLong) { crash_at_every_change(scenarios_->at(3)); }
TEST_F(CrashTest, RefusedUpdateDeletingBehindALink) { crash_at_every_change(scenarios_->at(4)); }

}  // namespace
}  // namespace lumaret
