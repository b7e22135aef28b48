// Verification and staging of downloaded byte ranges and local copies.
#include "lumaret/verify.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "faulty_fs_testutil.h"
#include "forwarding_fs_testutil.h"
#include "fs.h"
#include "lumaret/download.h"
#include "peers_testutil.h"
#include "release_testutil.h"
#include "stage_pairs.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

// Starts at the first listed entry's offset and an end of 0, then widens to cover every listed
// entry; e.g. offsets 100 (csize 50) and 10 (csize 20) give start 10 and end 150.
ByteRange range_of(const Manifest& m, std::vector<std::size_t> entries) {
  ByteRange r{entries, m.entries[entries.front()].offset, 0};
  for (std::size_t i : entries) {
    r.start = std::min(r.start, m.entries[i].offset);
    r.end = std::max(r.end, m.entries[i].offset + m.entries[i].csize);
  }
  return r;
}

// Gives every manifest entry a Fetch action and attaches the given ranges, so each entry is staged
// from downloaded bytes.
Plan fetch_all(const Manifest& m, std::vector<ByteRange> ranges) {
  Plan plan;
  plan.actions.assign(m.entries.size(), Fetch{});
  plan.ranges = std::move(ranges);
  return plan;
}

// The real file layer, setting a cancel flag once `limit` bytes have been written.
class CancelAfterWrites final : public test::ForwardingFileOps {
 public:
  CancelAfterWrites(std::shared_ptr<std::atomic<bool>> cancel, std::uint64_t limit)
      : cancel_(std::move(cancel)), limit_(limit) {}
  // The byte count is raised before the write goes through, so the write that crosses the limit
  // still lands in full; only a later check of the flag can stop the work.
  std::error_code write_all(fs::Fd fd, std::span<const std::byte> data) override {
    if ((written_ += data.size()) >= limit_) cancel_->store(true);
    return ForwardingFileOps::write_all(fd, data);
  }
  std::uint64_t written() const { return written_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::uint64_t limit_;
  // Atomic because verify workers on several threads write through the same object.
  std::atomic<std::uint64_t> written_{0};
};

// The job folder for the "demo-mod" job under a given root.
stdfs::path job_in(const stdfs::path& root) { return root / ".lumaret/jobs/demo-mod"; }

class VerifyTest : public ::testing::Test {
 protected:
  stdfs::path root() const { return dir_ / "root"; }
  stdfs::path job() const { return job_in(root()); }
  // Puts each range's archive bytes into its part file, as a finished download would.
  void download(const test::Release& rel, const Plan& plan, const stdfs::path& job_dir = {}) {
    // Each part file holds exactly the archive bytes [start, end) of its range; job_dir lets a
    // test write into another tree than the default job.
    for (const auto& r : plan.ranges) {
      write_file(part_path(job_dir.empty() ? job() : job_dir, r),
                 rel.archive.substr(r.start, r.end - r.start));
    }
  }
  test::TempDir dir_;
};

// Neighbouring entries of ranges are staged side by side by one worker where the processor
// interleaves two digests, and one at a time elsewhere. The tests of those entries run both ways
// on every processor.
class PairedVerifyTest : public VerifyTest,
                         public ::testing::WithParamInterface<detail::StagePairs> {
 protected:
  // The staging switch is a global, so each test case sets it from its parameter before it runs.
  void SetUp() override { detail::stage_pairs = GetParam(); }
  // Puts the switch back to choosing by processor, so later tests in the same binary are not run
  // under a forced mode.
  void TearDown() override { detail::stage_pairs = detail::StagePairs::ByProcessor; }
};

INSTANTIATE_TEST_SUITE_P(Staging, PairedVerifyTest,
                         ::testing::Values(detail::StagePairs::Always, detail::StagePairs::Never),
                         [](const auto& info) {
                           // Gives the two instantiations readable names in place of numeric
                           // parameter indices.
                           return info.param == detail::StagePairs::Always ? "SideBySide"
                                                                           : "OneAtATime";
                         });

// Notes whether a thread opened a second temporary file before it wrote to the first, as a
// worker does when it stages two entries side by side.
class PairWatch final : public test::ForwardingFileOps {
 public:
  // Every file opened without a name counts as a temporary file.
  fs::FsResult<fs::Fd> open_unnamed(const stdfs::path& dir) override {
    return opened(ForwardingFileOps::open_unnamed(dir));
  }
  fs::FsResult<fs::Fd> open_write(const stdfs::path& p, fs::WriteMode m) override {
    auto fd = ForwardingFileOps::open_write(p, m);
    // A named file opened inside a folder called "tmp" is a temporary file too; every other file
    // is passed through untouched.
    return p.parent_path().filename() == "tmp" ? opened(std::move(fd)) : fd;
  }
  std::error_code write_all(fs::Fd fd, std::span<const std::byte> data) override {
    {
      std::lock_guard lock(mutex_);
      // The first write to a temporary file ends that thread's wait, so only opens made before any
      // write count as side by side.
      if (temps_.contains(fd)) unwritten_.erase(std::this_thread::get_id());
    }
    return ForwardingFileOps::write_all(fd, data);
  }
  std::error_code close(fs::Fd fd) override {
    {
      std::lock_guard lock(mutex_);
      // A closed descriptor number can be reused by a later open, so it must stop counting as a
      // temporary file.
      temps_.erase(fd);
    }
    return ForwardingFileOps::close(fd);
  }
  bool side_by_side() {
    std::lock_guard lock(mutex_);
    return side_by_side_;
  }

 private:
  fs::FsResult<fs::Fd> opened(fs::FsResult<fs::Fd> fd) {
    // A failed open is handed back without being recorded.
    if (!fd) return fd;
    std::lock_guard lock(mutex_);
    temps_.insert(*fd);
    // The insert fails when this thread already holds a temporary file that it has not written to,
    // which means two were open at once.
    if (!unwritten_.insert(std::this_thread::get_id()).second) side_by_side_ = true;
    return fd;
  }
  std::mutex mutex_;
  std::set<fs::Fd> temps_;
  std::set<std::thread::id> unwritten_;  // threads with a temporary file not yet written to
  bool side_by_side_ = false;
};

TEST_P(PairedVerifyTest, TheSwitchDecidesWhetherNeighboursShareAWorker) {
  auto rel = test::build_release({{"content/a.bin", test::random_bytes(100000, 1)},
                                  {"content/b.txt", test::text_bytes(200000, 2), Method::Deflate}});
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0, 1})});
  download(rel, plan);
  PairWatch watch;
  {
    fs::ScopedFileOps scoped(watch);
    auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(*failed, 0u);
  }
  // Side-by-side staging must be seen exactly when the switch forces it, and never when it forbids
  // it.
  EXPECT_EQ(watch.side_by_side(), GetParam() == detail::StagePairs::Always);
  // The deflate entry must come out whole in either mode.
  EXPECT_EQ(read_file(stage_path(job(), 1)), test::text_bytes(200000, 2));
}

TEST_F(VerifyTest, StoredEntryAloneInItsRangeBecomesTheStagedFileByRename) {
  auto rel = test::build_release({{"content/a.bin", test::random_bytes(3000000, 1)}});
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0})});
  download(rel, plan);
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed) << failed.error().text();
  // The count returned is the number of failed ranges; zero means everything staged.
  EXPECT_EQ(*failed, 0u);
  EXPECT_EQ(read_file(stage_path(job(), 0)), test::random_bytes(3000000, 1));
  // The part file is gone because it was renamed into the staged name and not copied.
  EXPECT_FALSE(stdfs::exists(part_path(job(), plan.ranges[0])));
  EXPECT_FALSE(stdfs::exists(tmp_path(job(), 0)));
}

TEST_P(PairedVerifyTest, EntriesSharingARangeAreCopiedAndInflatedThroughTmp) {
  auto rel = test::build_release({
      {"content/a.bin", test::random_bytes(70000, 1), Method::Store},
      {"content/b.txt", test::text_bytes(2500000, 2), Method::Deflate},
      {"content/c.bin", test::random_bytes(10, 3), Method::Store},
      {"content/empty", "", Method::Deflate},
  });
  // Entry 3 is empty and lies in no range; only entries 0 to 2 share the one range.
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0, 1, 2})});
  download(rel, plan);
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed) << failed.error().debug_string();
  EXPECT_EQ(*failed, 0u);
  EXPECT_EQ(read_file(stage_path(job(), 0)), test::random_bytes(70000, 1));
  EXPECT_EQ(read_file(stage_path(job(), 1)), test::text_bytes(2500000, 2));
  EXPECT_EQ(read_file(stage_path(job(), 2)), test::random_bytes(10, 3));
  // The empty entry is still staged, as a file of zero bytes.
  EXPECT_TRUE(stdfs::exists(stage_path(job(), 3)));
  EXPECT_EQ(stdfs::file_size(stage_path(job(), 3)), 0u);
  // A part file shared by several entries stays in place after its entries are copied out of it.
  EXPECT_TRUE(stdfs::exists(part_path(job(), plan.ranges[0])));
  EXPECT_TRUE(stdfs::is_empty(job() / "tmp"));

  // A second call finds everything staged and does nothing.
  stdfs::remove(part_path(job(), plan.ranges[0]));
  // With the part file removed, this call can succeed only by finding every entry already staged.
  auto again = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(VerifyTest, NothingToStageCreatesNoFolders) {
  auto rel = test::build_release({{"content/a.bin", "abc"}});
  Plan plan;
  // The only action is InPlace, so there is no entry to stage.
  plan.actions = {InPlace{3, 0}};
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 0u);
  // Neither working folder may be made when there is nothing to put in it.
  EXPECT_FALSE(stdfs::exists(job() / "tmp"));
  EXPECT_FALSE(stdfs::exists(job() / "stage"));
}

TEST_P(PairedVerifyTest, BadDataFailsItsRangeOnceAndKeepsTheGoodEntries) {
  auto rel = test::build_release({
      {"content/good.bin", test::random_bytes(5000, 1), Method::Store},
      {"content/bad1.txt", test::text_bytes(90000, 2), Method::Deflate},
      {"content/bad2.txt", test::text_bytes(90000, 3), Method::Deflate},
      {"content/other.bin", test::random_bytes(5000, 4), Method::Store, 300000},
  });
  // Entries 0 to 2 share the first range and entry 3 has a range of its own.
  auto plan =
      fetch_all(rel.manifest, {range_of(rel.manifest, {0, 1, 2}), range_of(rel.manifest, {3})});
  // Damage both deflate streams of the first range.
  for (std::size_t i : {1, 2}) {
    const auto& e = rel.manifest.entries[i];
    // Flips bytes from 10 bytes into each stream, then every 97th byte up to its end, which leaves
    // the stored entry 0 untouched.
    for (std::uint64_t at = e.offset + 10; at < e.offset + e.csize; at += 97)
      rel.archive[at] ^= 0x5a;
  }
  download(rel, plan);
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed) << failed.error().text();
  // Two bad entries in one range still count as one failed range.
  EXPECT_EQ(*failed, 1u);
  // The failed range's part file is removed so that a later download fetches it again.
  EXPECT_FALSE(stdfs::exists(part_path(job(), plan.ranges[0])));
  EXPECT_TRUE(stdfs::exists(stage_path(job(), 0)));
  EXPECT_FALSE(stdfs::exists(stage_path(job(), 1)));
  EXPECT_FALSE(stdfs::exists(stage_path(job(), 2)));
  // Entry 3's range is separate and unharmed, so it stages.
  EXPECT_TRUE(stdfs::exists(stage_path(job(), 3)));
  EXPECT_TRUE(stdfs::is_empty(job() / "tmp"));
}

TEST_P(PairedVerifyTest, CheckValuesMustAllMatch) {
  const std::string text = test::text_bytes(200000, 7);
  struct Case {
    std::string name;
    Method method;
    // Each case changes one check value in the manifest after the archive is built, so the bytes
    // stay right and only the recorded value disagrees.
    void (*spoil)(Entry&);
  };
  const std::vector<Case> cases = {
      {"deflate longer than size", Method::Deflate, [](Entry& e) { e.size -= 1; }},
      {"deflate shorter than size", Method::Deflate, [](Entry& e) { e.size += 1; }},
      {"stored longer than size", Method::Store, [](Entry& e) { e.size -= 1; }},
      {"stored shorter than size", Method::Store, [](Entry& e) { e.size += 1; }},
      {"wrong crc", Method::Deflate, [](Entry& e) { e.crc32 ^= 1; }},
      {"wrong sha256", Method::Store,
       [](Entry& e) {
         std::string sha = e.sha256.str();
         // Changes the first hex digit to another valid digit, so the digest stays well formed but
         // no longer matches.
         sha[0] = sha[0] == 'a' ? 'b' : 'a';
         e.sha256 = sha;
       }},
      {"truncated deflate", Method::Deflate, [](Entry& e) { e.csize -= 20; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from an empty job folder; the error code lets this pass when the folder is
    // not there yet.
    stdfs::remove_all(job(), ec);
    // A stored entry shares its worker with the stored neighbour; the neighbour must stage.
    auto rel = test::build_release(
        {{"content/x.txt", text, c.method}, {"content/y", test::random_bytes(100000, 8)}});
    // Only entry 0's manifest record is spoiled; entry 1 keeps correct values.
    c.spoil(rel.manifest.entries[0]);
    auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0, 1})});
    download(rel, plan);
    auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
    ASSERT_TRUE(failed) << failed.error().text();
    // The spoiled entry fails its shared range, once.
    EXPECT_EQ(*failed, 1u);
    // The bad entry gets no staged name, while its neighbour still stages and no temporary file is
    // left behind.
    EXPECT_FALSE(stdfs::exists(stage_path(job(), 0)));
    EXPECT_TRUE(stdfs::exists(stage_path(job(), 1)));
    EXPECT_TRUE(stdfs::is_empty(job() / "tmp"));
  }
}

TEST_F(VerifyTest, EmptyEntryWithWrongCheckValuesIsNotStagedAndMarksNoRange) {
  auto rel = test::build_release({{"content/empty", ""}});
  // An empty entry has no bytes to fetch, so only its check values can be wrong.
  rel.manifest.entries[0].crc32 = 1;
  auto plan = fetch_all(rel.manifest, {});
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed);
  // Zero failed ranges because the entry has no range to mark, yet the entry is still not staged.
  EXPECT_EQ(*failed, 0u);
  EXPECT_FALSE(stdfs::exists(stage_path(job(), 0)));
}

TEST_F(VerifyTest, CopyLocalSourceChangedAfterPlanning) {
  auto rel = test::build_release({{"content/new.txt", "original"}});
  // "edited!!" has the same 8 bytes of length as "original", so only the check values can show the
  // change.
  write_file(root() / "content/old.txt", "edited!!");
  Plan plan;
  plan.actions = {CopyLocal{"content/old.txt"}};
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // The error names the local source path, not the entry's own path.
  EXPECT_EQ(failed.error().text(), "content/old.txt changed during the update");
  // A failed copy leaves no temporary file for the entry behind.
  EXPECT_FALSE(stdfs::exists(tmp_path(job(), 0)));

  write_file(root() / "content/old.txt", "original");
  // Once the source matches again, the same plan stages the copy.
  failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(read_file(stage_path(job(), 0)), "original");
}

TEST_F(VerifyTest, CancelStopsWithinOneChunkAndKeepsStagedFiles) {
  // Entry 1 is 8 MiB of text, far more than the 2 MiB limit, so the cancel lands in the middle of
  // it.
  auto rel = test::build_release({
      {"content/small.bin", test::random_bytes(1000, 1)},
      {"content/big.txt", test::text_bytes(8 << 20, 2), Method::Deflate},
  });
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0, 1})});
  download(rel, plan);
  stdfs::create_directories(job() / "stage");
  stdfs::create_directories(job() / "tmp");
  // Stages entry 0 in advance; stage_entry is called directly, so the test makes the folders
  // first.
  ASSERT_TRUE(stage_entry(root(), job(), rel.manifest.entries[0], 0, Fetch{}, &plan.ranges[0], {}));

  // The flag is set from inside the file layer once 2 MiB have been written.
  InstallRequest request;
  // The limit is 2 << 20 bytes, i.e. 2 MiB.
  CancelAfterWrites ops(request.cancel, 2u << 20);
  fs::ScopedFileOps scoped(ops);
  auto failed = verify_entries(root(), job(), rel.manifest, plan, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Cancelled);
  // An entry staged before the cancel keeps its staged file.
  EXPECT_TRUE(stdfs::exists(stage_path(job(), 0)));
  EXPECT_FALSE(stdfs::exists(stage_path(job(), 1)));
  // The flag is tested before every chunk of at most 1 MiB.
  EXPECT_LE(ops.written(), (2u << 20) + kVerifyChunk);
  // The shared part file stays so that a later run can stage entry 1 without downloading again.
  EXPECT_TRUE(stdfs::exists(part_path(job(), plan.ranges[0])));
}

// A staged name stands only for data on the disk: a power cut at any point of the staging
// leaves staged files that hold their whole entry (also when the folder entries reached the
// disk and unflushed data did not), where one flush of the whole file system is
// offered and where files are flushed one by one instead, with temporary files without a name
// and, where the file system makes none, with temporary names. A whole-file-system flush that
// fails is reported, and no file that waited for it takes a staged name.
TEST_P(PairedVerifyTest, PowerCutAtAnyPointLeavesOnlyCompleteStagedFiles) {
  using Flush = test::CrashingFileOps::WholeFlush;
  auto rel = test::build_release({
      {"content/alone.bin", test::random_bytes(30000, 1), Method::Store},
      {"content/a.txt", test::text_bytes(50000, 2), Method::Deflate, 1000},
      {"content/b.bin", test::random_bytes(20000, 3), Method::Store},
      {"content/empty", ""},
      {"content/large.txt", test::text_bytes(300000, 4), Method::Deflate},
      // Two stored neighbours that one worker stages side by side.
      {"content/c.bin", test::random_bytes(70000, 5), Method::Store},
      {"content/d.bin", test::random_bytes(90000, 6), Method::Store},
  });
  // Entry 0 has a range of its own and goes the rename way; entries 1, 2 and 4 to 6 share the
  // second range; the empty entry 3 has no range.
  auto plan = fetch_all(rel.manifest,
                        {range_of(rel.manifest, {0}), range_of(rel.manifest, {1, 2, 4, 5, 6})});
  const std::vector<std::string> contents = {
      test::random_bytes(30000, 1), test::text_bytes(50000, 2),   test::random_bytes(20000, 3), "",
      test::text_bytes(300000, 4),  test::random_bytes(70000, 5), test::random_bytes(90000, 6)};
  // Every run starts from a copy of this one downloaded tree, so each crash point sees the same
  // input.
  download(rel, plan, job_in(dir_ / "before"));
  const auto before = test::TreeSnapshot::capture(dir_ / "before");
  // A staged name as it appears in the snapshot views, relative to the run's root.
  auto staged_name = [](std::size_t i) {
    return ".lumaret/jobs/demo-mod/stage/" + std::to_string(i);
  };

  struct Setup {
    std::string name;
    Flush mode;
    bool unnamed;
  };
  // Covers both flush modes with temporary files that have no name and with named ones.
  for (const Setup& setup :
       {Setup{"whole", Flush::Full, true}, Setup{"per-file", Flush::None, true},
        Setup{"whole-named", Flush::Full, false}, Setup{"per-file-named", Flush::None, false}}) {
    const std::string& name = setup.name;
    const Flush mode = setup.mode;
    SCOPED_TRACE(name);
    std::size_t changes = 0;
    {
      const stdfs::path r = dir_ / (name + "-all");
      before.restore(r);
      test::CrashingFileOps ops(r);
      ops.set_whole_file_system_flush(mode);
      ops.set_unnamed_files(setup.unnamed);
      fs::ScopedFileOps scoped(ops);
      // This run has no crash; it checks the result and counts the changes the staging makes.
      auto failed = verify_entries(r, job_in(r), rel.manifest, plan, {});
      ASSERT_TRUE(failed) << failed.error().text();
      EXPECT_EQ(*failed, 0u);
      for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(read_file(stage_path(job_in(r), i)), contents[i]);
      }
      using Kind = test::CrashingFileOps::Kind;
      auto kind_seen = [&](Kind k) {
        return ops.changes_through([k](const auto& c) { return c.kind == k; }).has_value();
      };
      // Large files are flushed one by one either way.
      EXPECT_EQ(kind_seen(Kind::SyncFileSystem), mode == Flush::Full);
      // Per-file flushes appear in every mode.
      EXPECT_TRUE(kind_seen(Kind::FsyncFile));
      // Linking a temporary file into a name happens only when files are made without one.
      EXPECT_EQ(kind_seen(Kind::LinkFile), setup.unnamed);
      changes = ops.changes();
    }
    // Crashes after each count of changes, from none at all up to all of them.
    for (std::size_t k = 0; k <= changes; ++k) {
      SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(changes));
      const stdfs::path r = dir_ / (name + "-" + std::to_string(k));
      before.restore(r);
      test::CrashingFileOps ops(r, k);
      ops.set_whole_file_system_flush(mode);
      ops.set_unnamed_files(setup.unnamed);
      {
        fs::ScopedFileOps scoped(ops);
        // Only the run allowed every change may return success.
        EXPECT_EQ(verify_entries(r, job_in(r), rel.manifest, plan, {}).has_value(), k == changes);
      }
      // Both views are checked: what survives a power cut, and what keeps the names that reached
      // the disk while unflushed data did not.
      for (const auto& cut : {ops.power_cut_view(before), ops.names_kept_view(before)}) {
        for (std::size_t i = 0; i < contents.size(); ++i) {
          auto it = cut.nodes.find(staged_name(i));
          // A staged name may be missing after a crash, but one that is there must hold its
          // entry's whole content.
          if (it != cut.nodes.end()) {
            EXPECT_EQ(it->second.content, contents[i]) << staged_name(i);
          }
        }
      }
    }
  }

  const stdfs::path r = dir_ / "failing";
  before.restore(r);
  test::CrashingFileOps ops(r);
  // The file-system-wide flush now fails.
  ops.set_whole_file_system_flush(Flush::Failing);
  fs::ScopedFileOps scoped(ops);
  auto failed = verify_entries(r, job_in(r), rel.manifest, plan, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // The small files waited for that flush; the large one had its own.
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    EXPECT_FALSE(stdfs::exists(stage_path(job_in(r), i))) << i;
  }
}

// The open-file limit for a scope.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lower = saved_;
    // The soft limit cannot exceed the hard limit, so the requested value is capped at it.
    lower.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  // Restores the saved limits when the scope ends, so later tests keep the usual limit.
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Small files wait open, without a name, for the shared flush; however many there are, the
// open-file limit is never reached: under a low limit they wait in smaller batches, and under
// one too low for any they take temporary names.
TEST_F(VerifyTest, ManySmallFilesStayWithinTheOpenFileLimit) {
  std::vector<test::FileSpec> files;
  std::vector<std::size_t> all;
  // 2500 small entries, all in one range, are more than either limit below allows open at once.
  for (std::size_t i = 0; i < 2500; ++i) {
    files.push_back({"content/f" + std::to_string(i), "file " + std::to_string(i)});
    all.push_back(i);
  }
  auto rel = test::build_release(files);
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, all)});
  // 2048 is lower than the number of entries, and 200 is lower still.
  for (rlim_t limit : {rlim_t{2048}, rlim_t{200}}) {
    SCOPED_TRACE(limit);
    const stdfs::path job_dir = dir_ / std::to_string(limit);
    // Each limit gets its own job folder, so the second pass starts with nothing staged.
    download(rel, plan, job_dir);
    {
      OpenFileLimit scoped(limit);
      auto failed = verify_entries(root(), job_dir, rel.manifest, plan, {});
      ASSERT_TRUE(failed) << failed.error().text();
      EXPECT_EQ(*failed, 0u);
    }
    // Checks every 499th entry: 0, 499, 998, 1497, 1996 and 2495.
    for (std::size_t i = 0; i < files.size(); i += 499) {
      EXPECT_EQ(read_file(stage_path(job_dir, i)), files[i].content);
    }
    // Every entry must have a staged file.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(job_dir / "stage"), {}), 2500);
    EXPECT_TRUE(stdfs::is_empty(job_dir / "tmp"));
  }
}

// A staged name that is there already (left by an older run) is replaced, as a rename would
// replace it, whether the temporary file has a name or not.
TEST_F(VerifyTest, AStagedNameThatIsThereIsReplaced) {
  auto rel = test::build_release({{"content/a.txt", test::text_bytes(5000, 1), Method::Deflate}});
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0})});
  download(rel, plan);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    // The older file is written anew before each mode, so each pass finds a name to replace.
    write_file(stage_path(job(), 0), "an older run's file");
    // stage_entry is called directly here, so the test makes the tmp folder itself.
    stdfs::create_directories(job() / "tmp");
    test::CrashingFileOps ops(root());
    ops.set_unnamed_files(unnamed);
    fs::ScopedFileOps scoped(ops);
    auto staged =
        stage_entry(root(), job(), rel.manifest.entries[0], 0, Fetch{}, &plan.ranges[0], {});
    ASSERT_TRUE(staged) << staged.error().text();
    // The true value shows the entry was staged by this call.
    EXPECT_TRUE(*staged);
    EXPECT_EQ(read_file(stage_path(job(), 0)), test::text_bytes(5000, 1));
    EXPECT_TRUE(stdfs::is_empty(job() / "tmp"));
  }
}

// The first argument is the processor count and the second the entry count.
TEST(VerifyWorkers, CountFollowsProcessorsAndEntries) {
  EXPECT_EQ(verify_worker_count(1, 100), 1u);
  // Never more workers than entries: 3 entries give 3.
  EXPECT_EQ(verify_worker_count(16, 3), 3u);
  // With plenty of processors and entries, the count here is 8.
  EXPECT_EQ(verify_worker_count(16, 100), 8u);
  // A processor count of 0 gives 4 workers.
  EXPECT_EQ(verify_worker_count(0, 100), 4u);
  EXPECT_EQ(verify_worker_count(4, 1), 1u);
  EXPECT_GE(available_processors(), 1u);
}

// A ZIP archive served by nginx: its entries' data offsets are the manifest's byte ranges.
TEST_P(PairedVerifyTest, ZipArchiveFromNginxStagesEveryEntry) {
  // Builds a real ZIP file, whose entry data offsets become the manifest's ranges.
  auto rel = test::build_zip_release({
      {"content/cars/a/data.bin", test::random_bytes(400000, 1), Method::Store},
      {"content/cars/a/readme.txt", test::text_bytes(300000, 2), Method::Deflate},
      {"content/cars/a/skin.dds", test::random_bytes(100000, 3), Method::Deflate},
  });
  test::write_release(rel, dir_ / "www/release.zip");
  // An external zip tool must accept the file as valid before the test goes on.
  ASSERT_EQ(std::system(("unzip -tqq " + (dir_ / "www/release.zip").string()).c_str()), 0);

  // A local HTTP server serves the www folder.
  test::Nginx nginx(dir_ / "www");
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0, 1, 2})});
  // The bytes come from real range requests and not from the download helper of the fixture.
  ASSERT_TRUE(download_ranges(job(), rel.manifest, plan.ranges,
                              std::string_view(nginx.url("release.zip")), {}));
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(*failed, 0u);
  EXPECT_EQ(read_file(stage_path(job(), 0)), test::random_bytes(400000, 1));
  EXPECT_EQ(read_file(stage_path(job(), 1)), test::text_bytes(300000, 2));
  EXPECT_EQ(read_file(stage_path(job(), 2)), test::random_bytes(100000, 3));
}

// A range that fails verification is fetched again, and only that range.
TEST_F(VerifyTest, SecondPassFetchesOnlyTheCorruptRange) {
  // The stored entries have ranges of their own, so damage in one touches nothing else.
  auto rel = test::build_release({
      {"content/a.txt", test::text_bytes(100000, 1), Method::Deflate},
      {"content/b.bin", test::random_bytes(100000, 2), Method::Store, 300000},
      {"content/c.bin", test::random_bytes(100000, 3), Method::Store, 300000},
  });
  test::write_release(rel, dir_ / "archive.bin");
  test::RangeServer server(dir_ / "archive.bin");
  auto plan = fetch_all(rel.manifest, {range_of(rel.manifest, {0}), range_of(rel.manifest, {1}),
                                       range_of(rel.manifest, {2})});
  ASSERT_TRUE(
      download_ranges(job(), rel.manifest, plan.ranges, std::string_view(server.url()), {}));
  // Bytes damaged on the way: one byte of the middle range's part file.
  {
    auto part = part_path(job(), plan.ranges[1]);
    std::string bytes = read_file(part);
    // Flips one bit of the middle range's part file; the manifest still holds the original check
    // values.
    bytes[5000] ^= 1;
    write_file(part, bytes);
  }
  auto failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 1u);
  // Only the failed range loses its part file; the other two stay in place.
  EXPECT_FALSE(stdfs::exists(part_path(job(), plan.ranges[1])));

  // Clears the log so it shows only the second download's requests.
  server.clear_log();
  ASSERT_TRUE(
      download_ranges(job(), rel.manifest, plan.ranges, std::string_view(server.url()), {}));
  const auto& r = plan.ranges[1];
  // The one request is for the middle range; the HTTP end is inclusive, so a range [1000, 2000)
  // would read "bytes=1000-1999".
  EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=" + std::to_string(r.start) + "-" +
                                                      std::to_string(r.end - 1)});
  failed = verify_entries(root(), job(), rel.manifest, plan, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 0u);
  // After the fresh download the middle entry stages with its true content.
  EXPECT_EQ(read_file(stage_path(job(), 1)), test::random_bytes(100000, 2));
}

}  // namespace
}  // namespace lumaret
