// Install planning against fixture game folders, and `lumaret preview`.
#include "lumaret/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "fs.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"
#include "peers_testutil.h"
#include "release_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using test::FileSpec;
using test::write_file;

class PlanTest : public ::testing::Test {
 protected:
  // The game folder is created up front, so plans run against an existing but empty root unless a
  // test adds files.
  void SetUp() override { stdfs::create_directories(root()); }
  stdfs::path root() const { return dir_ / "game"; }

  // Puts files on disk and records them as installed by `mod`.
  void install(const std::string& mod, const std::map<std::string, std::string>& files) {
    // The state starts with no file records; the loop fills `files` with one record per written
    // file.
    State state{"file-0", "rel-0", "0.9", {}, {}, {}};
    for (const auto& [path, content] : files) {
      write_file(join_game_path(root(), path), content);
      // The record is taken after the write, so its size, hash and modification time match the
      // file now on disk.
      state.files.push_back(record(path, content));
    }
    // Goes through the same state path the planner reads, making the mod's files count as its own
    // installed files.
    ASSERT_TRUE(write_json_atomic(state_path(root(), mod), state));
  }
  Rec record(const std::string& path, const std::string& content) const {
    // stat fills st_mtim with nanosecond precision. The record stores the time in the same form
    // the planner compares against, so an unchanged file matches its record exactly.
    struct stat st{};
    ::stat(join_game_path(root(), path).c_str(), &st);
    return Rec{path, content.size(), test::sha256_hex_of(content),
               fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }
  // Changes a file's content and time the way a user's editor would.
  void edit(const std::string& path, const std::string& content) {
    auto p = join_game_path(root(), path);
    write_file(p, content);
    // Moves the time 5 s past the write, so the edit shows even when the new content has the old
    // size. "v1 edited" and "user text" are both 9 bytes, as used in
    // OwnFilesChangedByTheUserNeedApproval.
    stdfs::last_write_time(p, stdfs::last_write_time(p) + std::chrono::seconds(5));
  }
  Plan plan_for(const Manifest& m, const std::string& mod = "demo-mod") {
    auto plan = build_plan(BV_PROFILE, root(), mod, m);
    // On failure the error text is printed and an empty Plan comes back, so the test continues
    // instead of dereferencing a missing value.
    EXPECT_TRUE(plan) << plan.error().text();
    return plan ? *plan : Plan{};
  }

  test::TempDir dir_;
};

template <class T>
bool is(const EntryAction& a) {
  // True when the planned action for an entry holds the alternative T, such as InPlace, Fetch or
  // CopyLocal.
  return std::holds_alternative<T>(a);
}

TEST_F(PlanTest, WithoutStateLocalFilesAreAdoptedOrUnmanaged) {
  auto rel = test::build_release({
      {"content/same.txt", "same content"},
      {"content/other.txt", "new content!"},
      {"content/folder", "x"},
      {"content/missing.txt", "m"},
  });
  // same.txt matches the release byte for byte, while other.txt has the same length but different
  // bytes, so only a content hash can tell them apart.
  write_file(root() / "content/same.txt", "same content");
  write_file(root() / "content/other.txt", "old content!");
  // A folder where the release expects a file is in the way, so it is reported as unmanaged and
  // its entry is fetched.
  stdfs::create_directories(root() / "content/folder");
  auto plan = plan_for(rel.manifest);

  ASSERT_TRUE(is<InPlace>(plan.actions[0]));
  // Adopting same.txt takes the record from the file on disk, which is why it must equal record()
  // taken after the write above.
  EXPECT_EQ(std::get<InPlace>(plan.actions[0]).rec_for(rel.manifest.entries[0]),
            record("content/same.txt", "same content"));
  EXPECT_TRUE(is<Fetch>(plan.actions[1]));
  EXPECT_TRUE(is<Fetch>(plan.actions[2]));
  EXPECT_TRUE(is<Fetch>(plan.actions[3]));
  // missing.txt is fetched but not listed, since no local file is in the way. Only the two
  // clashing paths are unmanaged, and reused_count counts just same.txt.
  EXPECT_EQ(plan.unmanaged, (std::vector<std::string>{"content/other.txt", "content/folder"}));
  EXPECT_EQ(plan.unmanaged_count, 2u);
  EXPECT_TRUE(plan.deletes.empty());
  EXPECT_TRUE(plan.orphaned.empty());
  EXPECT_EQ(plan.reused_count, 1u);
}

TEST_F(PlanTest, UntouchedInstalledReleaseIsAllInPlace) {
  auto rel = test::build_release({{"content/a.txt", "aaa"}, {"content/b.txt", "bbb"}});
  install("demo-mod", {{"content/a.txt", "aaa"}, {"content/b.txt", "bbb"}});
  auto plan = plan_for(rel.manifest);
  for (const auto& a : plan.actions) EXPECT_TRUE(is<InPlace>(a));
  EXPECT_TRUE(plan.ranges.empty());
  EXPECT_EQ(plan.download_bytes, 0u);
  EXPECT_EQ(plan.work_bytes, 0u);
  EXPECT_EQ(plan.reused_count, 2u);
  // With nothing to fetch, no byte ranges are planned, and both byte counters stay at zero.
  EXPECT_TRUE(plan.unmanaged.empty() && plan.orphaned.empty() && plan.deletes.empty());
}

// An entry's own record is found whatever the order of the state's records: in the release's
// order, in another order, and among records of the same path, of which the last one counts.
TEST_F(PlanTest, OwnRecordsAreFoundInAnyOrderAndTheLastOfAPathCounts) {
  // The state records are written in release order here; each case below rewrites the state with
  // another order.
  install("demo-mod", {{"content/a", "A"}, {"content/b", "B"}, {"content/c", "C"}});
  auto rel = test::build_release({{"content/a", "A"}, {"content/b", "B"}, {"content/c", "C"}});
  const auto state = read_state(BV_PROFILE, root(), "demo-mod").value().value();
  Rec stale = state.files[1];
  // Only the hash differs from b's real record, so the planner must fall back from in-place for b
  // exactly when this stale record is the one that counts.
  stale.sha256 = test::sha256_hex_of("old B");
  using Files = std::vector<Rec>;
  const Files& f = state.files;
  // In the third case the stale record comes before b's real record, so the later, correct one
  // wins and b stays in place. In the fourth it comes last, so b is not kept.
  const std::vector<std::pair<Files, std::vector<bool>>> cases = {
      {{f[0], f[1], f[2]}, {true, true, true}},
      {{f[2], f[0], f[1]}, {true, true, true}},
      {{f[0], stale, f[2], f[1]}, {true, true, true}},
      {{f[0], f[1], f[2], stale}, {true, false, true}},
  };
  for (const auto& [files, kept] : cases) {
    State changed = state;
    changed.files = files;
    ASSERT_TRUE(write_json_atomic(state_path(root(), "demo-mod"), changed));
    auto plan = plan_for(rel.manifest);
    ASSERT_EQ(plan.actions.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(is<InPlace>(plan.actions[i]), kept[i]) << files.size() << " records, entry " << i;
    }
  }
}

TEST_F(PlanTest, RenamedFileIsCopiedAndItsOldPathDeleted) {
  install("demo-mod", {{"content/old.txt", "payload"}});
  auto rel = test::build_release({{"content/new.txt", "payload"}});
  auto plan = plan_for(rel.manifest);
  ASSERT_TRUE(is<CopyLocal>(plan.actions[0]));
  EXPECT_EQ(std::get<CopyLocal>(plan.actions[0]).path(), "content/old.txt");
  ASSERT_EQ(plan.deletes.size(), 1u);
  EXPECT_EQ(plan.deletes[0].path, "content/old.txt");
  EXPECT_TRUE(plan.ranges.empty());
  // The content is copied from the old path instead of downloaded, so no ranges are planned and
  // the work is the 7 bytes of "payload".
  EXPECT_EQ(plan.work_bytes, 7u);
  EXPECT_EQ(plan.reused_count, 1u);
}

// Linux folders tell letter cases apart: a release that only re-cases a path must end with the
// file under its new spelling and nothing left under the old one.
TEST_F(PlanTest, CaseOnlyRenameMovesTheFileToItsNewSpelling) {
  install("demo-mod", {{"Content/A.ini", "settings"}});
  auto rel = test::build_release({{"content/a.ini", "settings"}});
  auto plan = plan_for(rel.manifest);
  ASSERT_TRUE(is<CopyLocal>(plan.actions[0]));
  EXPECT_EQ(std::get<CopyLocal>(plan.actions[0]).path(), "Content/A.ini");
  EXPECT_TRUE(plan.unmanaged.empty());
  ASSERT_EQ(plan.deletes.size(), 1u);
  EXPECT_EQ(plan.deletes[0].path, "Content/A.ini");

  // The same spelling byte for byte is kept in place.
  auto same = test::build_release({{"Content/A.ini", "settings"}});
  auto kept = plan_for(same.manifest);
  EXPECT_TRUE(is<InPlace>(kept.actions[0]));
  EXPECT_TRUE(kept.deletes.empty());
}

TEST_F(PlanTest, OwnFilesChangedByTheUserNeedApproval) {
  install("demo-mod", {{"content/edited.txt", "v1 edited"}, {"content/plain.txt", "v1 plain"}});
  edit("content/edited.txt", "user text");
  auto rel =
      test::build_release({{"content/edited.txt", "v2 edited"}, {"content/plain.txt", "v2"}});
  auto plan = plan_for(rel.manifest);
  // Both files changed in the release, so both are fetched. Only edited.txt differs from its
  // record, so it alone needs approval as unmanaged.
  EXPECT_TRUE(is<Fetch>(plan.actions[0]));
  EXPECT_TRUE(is<Fetch>(plan.actions[1]));
  EXPECT_EQ(plan.unmanaged, std::vector<std::string>{"content/edited.txt"});
}

// Other mods' files follow the letter-case rule of the mod's own: on a case-sensitive folder
// another spelling is another file, neither a conflict nor in the way.
TEST_F(PlanTest, OtherModsFilesAreConflictsNeverUnmanaged) {
  install("other-mod", {{"content/shared.txt", "shared"},
                        {"content/theirs.txt", "theirs"},
                        {"content/shared/X.txt", "their X"}});
  auto rel = test::build_release({{"content/shared.txt", "shared"},
                                  {"content/theirs.txt", "mine"},
                                  {"content/shared/x.txt", "my x"}});
  auto plan = plan_for(rel.manifest);
  // shared.txt has the same content and stays in place, yet it is still a conflict because the
  // other mod owns it. content/shared/x.txt is not a conflict with their X.txt, since the spelling
  // differs.
  EXPECT_EQ(plan.conflicts, (std::vector<OwnedPath>{{"content/shared.txt", "other-mod"},
                                                    {"content/theirs.txt", "other-mod"}}));
  EXPECT_TRUE(plan.unmanaged.empty());
  EXPECT_TRUE(is<InPlace>(plan.actions[0]));
  EXPECT_TRUE(is<Fetch>(plan.actions[1]));
  EXPECT_TRUE(is<Fetch>(plan.actions[2]));
}

TEST_F(PlanTest, RangesMergeAcrossGapsUpTo256KiB) {
  auto rel = test::build_release({
      {"content/a", "aaaa"},
      {"content/b", "bbbb", Method::Store, kRangeMergeGap},
      {"content/c", "cccc", Method::Store, kRangeMergeGap + 1},
      {"content/empty", ""},
  });
  auto plan = plan_for(rel.manifest);
  const auto& e = rel.manifest.entries;
  ASSERT_EQ(plan.ranges.size(), 2u);
  // b sits exactly kRangeMergeGap bytes after a's data, so one range covers a, the gap and b,
  // ending at b's offset + 4.
  EXPECT_EQ(plan.ranges[0], (ByteRange{{0, 1}, e[0].offset, e[1].offset + 4}));
  // c is one byte further away than the gap allows, so it gets a range of its own.
  EXPECT_EQ(plan.ranges[1], (ByteRange{{2}, e[2].offset, e[2].offset + 4}));
  // The empty entry is fetched but adds no range, because it has no bytes to download.
  EXPECT_TRUE(is<Fetch>(plan.actions[3]));
  // The download counts the merged span including its gap, plus c's 4 bytes. The work adds the 12
  // bytes of a, b and c, since the empty file adds 0.
  EXPECT_EQ(plan.download_bytes, (e[1].offset + 4 - e[0].offset) + 4);
  EXPECT_EQ(plan.work_bytes, plan.download_bytes + 12);
}

TEST_F(PlanTest, RangesFollowArchiveOrderNotManifestOrder) {
  auto rel = test::build_release({{"content/a", "aaaa"}, {"content/b", "bbbb"}});
  std::swap(rel.manifest.entries[0], rel.manifest.entries[1]);
  auto plan = plan_for(rel.manifest);
  ASSERT_EQ(plan.ranges.size(), 1u);
  // After the swap, manifest entry 1 holds a, which comes first in the archive, so the range lists
  // 1 before 0.
  EXPECT_EQ(plan.ranges[0].entries, (std::vector<std::size_t>{1, 0}));
}

TEST_F(PlanTest, DownloadBytesCountWhatTheJobFolderHolds) {
  auto rel = test::build_release({
      {"content/a", test::random_bytes(1000, 1)},
      {"content/b", test::random_bytes(1000, 2), Method::Store, kRangeMergeGap + 1},
      {"content/c", test::random_bytes(1000, 3), Method::Store, kRangeMergeGap + 1},
  });
  const auto job = job_dir(root(), "demo-mod");
  auto plan = plan_for(rel.manifest);
  // Each 1000-byte file lies more than the merge gap from its neighbour, giving three separate
  // ranges of 1000 bytes each.
  ASSERT_EQ(plan.ranges.size(), 3u);
  EXPECT_EQ(plan.download_bytes, 3000u);

  // Without a matching job.json the job folder's files do not count.
  write_file(stage_path(job, 0), "x");
  write_file(part_path(job, plan.ranges[1]), std::string(400, 'x'));
  // A stage file and a part file lying in the job folder are ignored while no job.json exists.
  EXPECT_EQ(plan_for(rel.manifest).download_bytes, 3000u);
  auto other = rel.manifest;
  other.version = "other";
  ASSERT_TRUE(write_json_atomic(job_manifest_path(job), other));
  // A job.json for another version does not count either, so the download stays at the full 3000
  // bytes.
  EXPECT_EQ(plan_for(rel.manifest).download_bytes, 3000u);

  ASSERT_TRUE(write_json_atomic(job_manifest_path(job), rel.manifest));
  write_file(part_path(job, plan.ranges[2]), std::string(1500, 'x'));
  // With a matching job.json, the stage file marks entry 0 as done (0 bytes) and the 400-byte part
  // leaves 600 bytes of range 1. The 1500-byte part is longer than range 2's 1000 bytes and counts
  // as 0, for 0 + 600 + 0.
  EXPECT_EQ(plan_for(rel.manifest).download_bytes, 0u + 600u + 0u);
}

TEST_F(PlanTest, OwnerScanSkipsItsOwnStateAndRefusesBadNames) {
  auto rel = test::build_release({{"content/a.txt", "a"}});
  EXPECT_TRUE(plan_for(rel.manifest).conflicts.empty());  // no .lumaret at all

  // A non-JSON file in the mods folder is skipped rather than parsed.
  write_file(root() / ".lumaret/mods/readme.txt", "notes");
  install("demo-mod", {{"content/a.txt", "old"}});
  // The mod's own state file also owns content/a.txt, yet it is not reported as a conflict with
  // itself.
  EXPECT_TRUE(plan_for(rel.manifest).conflicts.empty());

  // A state file name that is not a valid mod id stops the whole plan with an Io error instead of
  // being skipped.
  write_file(root() / ".lumaret/mods/x y.json", "{}");
  auto plan = build_plan(BV_PROFILE, root(), "demo-mod", rel.manifest);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Io);
  EXPECT_EQ(plan.error().text(), "invalid manifest: bad mod id x y");
}

TEST_F(PlanTest, ObsoleteFilesAreDeletedOrphanedOrForgotten) {
  install("demo-mod", {{"content/kept.txt", "kept"},
                       {"content/changed.txt", "c"},
                       {"content/gone.txt", "g"},
                       {"content/clean.txt", "clean"}});
  edit("content/changed.txt", "changed by user");
  stdfs::remove(root() / "content/gone.txt");
  auto rel = test::build_release({{"content/kept.txt", "kept"}});
  auto plan = plan_for(rel.manifest);
  // changed.txt was edited, so it is kept as orphaned rather than deleted. gone.txt no longer
  // exists and is dropped from the plan, while the unchanged clean.txt is deleted.
  EXPECT_EQ(plan.orphaned, std::vector<std::string>{"content/changed.txt"});
  ASSERT_EQ(plan.deletes.size(), 1u);
  EXPECT_EQ(plan.deletes[0].path, "content/clean.txt");
  EXPECT_EQ(plan.delete_count, 1u);
}

// Large installs have their files' metadata read by several workers in chunks; every record must
// still get its own answer, across chunk boundaries and in the last, partial chunk.
// Enough files that their metadata is read by several threads.
TEST_F(PlanTest, ManyInstalledFilesEachGetTheirOwnDecision) {
  constexpr int kFiles = 26000;
  std::map<std::string, std::string> files;
  // The 26000 files are spread over 61 folders by i % 61. The number after the last 'f' identifies
  // the file, which the check below parses back out.
  auto name = [](int i) { return "content/d" + std::to_string(i % 61) + "/f" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) files[name(i)] = "content " + std::to_string(i);
  install("demo-mod", files);
  // Every 13th file is edited; the new release keeps the even-numbered files.
  std::vector<FileSpec> kept;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 13 == 0) edit(name(i), "edited by the user");
    if (i % 2 == 0) kept.push_back(FileSpec{name(i), files[name(i)]});
  }
  auto rel = test::build_release(kept);
  auto plan = plan_for(rel.manifest);
  ASSERT_EQ(plan.actions.size(), rel.manifest.entries.size());
  std::set<std::string> unmanaged(plan.unmanaged.begin(), plan.unmanaged.end());
  std::set<std::string> orphaned(plan.orphaned.begin(), plan.orphaned.end());
  std::set<std::string> deleted;
  for (const Rec& r : plan.deletes) deleted.insert(r.path);
  for (std::size_t k = 0; k < rel.manifest.entries.size(); ++k) {
    const std::string& path = rel.manifest.entries[k].path;
    // rfind('f') finds the "/f" before the number, since neither "content" nor the folder names
    // contain an 'f'.
    const int i = std::stoi(path.substr(path.rfind('f') + 1));
    EXPECT_EQ(is<InPlace>(plan.actions[k]), i % 13 != 0) << path;
    EXPECT_EQ(unmanaged.contains(path), i % 13 == 0) << path;
  }
  for (int i = 1; i < kFiles; i += 2) {
    EXPECT_EQ(orphaned.contains(name(i)), i % 13 == 0) << name(i);
    EXPECT_EQ(deleted.contains(name(i)), i % 13 != 0) << name(i);
  }
  // Each odd-numbered file leaves the release and is either deleted or orphaned, so together they
  // account for 26000 / 2 = 13000 files.
  EXPECT_EQ(plan.delete_count + plan.orphaned.size(), static_cast<std::size_t>(kFiles / 2));
}

// What a read ahead found of the files serves the next plan of that very state file, once: a
// state file written since (as by another operation that changed the mod's files) is read again
// with its files, and so is everything for a later plan.
TEST_F(PlanTest, FilesReadAheadServeOnePlanOfTheSameStateFile) {
  install("demo-mod", {{"content/a.txt", "a"}, {"content/b.txt", "b"}});
  auto rel = test::build_release({{"content/a.txt", "a"}, {"content/b.txt", "b"}}, "demo-mod");
  auto in_place = [&](StateCache& cache) {
    auto plan = build_plan(BV_PROFILE, root(), "demo-mod", rel.manifest, cache);
    EXPECT_TRUE(plan) << plan.error().text();
    std::vector<bool> out;
    for (const EntryAction& a : plan->actions) out.push_back(is<InPlace>(a));
    return out;
  };
  StateCache cache;
  cache.read_ahead(BV_PROFILE, root(), "demo-mod");
  // settle() waits for the read ahead to finish, so its view of the files is taken before the edit
  // below.
  cache.settle();
  edit("content/a.txt", "a, edited after the read ahead");
  // The first plan uses the read-ahead view from before the edit, so a still counts as in place.
  // The second plan reads the files again and sees the edit.
  EXPECT_EQ(in_place(cache), (std::vector<bool>{true, true}));
  EXPECT_EQ(in_place(cache), (std::vector<bool>{false, true}));

  StateCache rewritten;
  rewritten.read_ahead(BV_PROFILE, root(), "demo-mod");
  rewritten.settle();
  edit("content/b.txt", "b, edited after the read ahead");
  auto state = read_state(BV_PROFILE, root(), "demo-mod");
  ASSERT_TRUE(state && *state);
  // The state file is rewritten with unchanged content after the read ahead. This alone makes the
  // cache read everything again, so b's edit is seen, and so is a's earlier edit.
  ASSERT_TRUE(write_json_atomic(state_path(root(), "demo-mod"), **state));
  EXPECT_EQ(in_place(rewritten), (std::vector<bool>{false, false}));
}

TEST_F(PlanTest, SavedGamesPathsThroughALinkStopThePlan) {
  stdfs::create_directories(dir_ / "elsewhere/Team");
  // The release path goes through this directory link, which leads out of the game folder.
  stdfs::create_directory_symlink(dir_ / "elsewhere", root() / "ExternalLiveries");
  auto rel = test::build_release({{"ExternalLiveries/Team/external_livery.json", "{}"}});
  auto plan = build_plan(EVO_SAVED_GAMES_PROFILE, root(), "demo-mod", rel.manifest);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Io);
  EXPECT_EQ(plan.error().text(),
            "ExternalLiveries/Team/external_livery.json passes through a link inside the game "
            "folder");
  // Other profiles only treat such a file as missing.
  EXPECT_TRUE(build_plan(EVO_PROFILE, root(), "demo-mod",
                         test::build_release({{"pack.kspkg", "k"}}).manifest));
}

TEST_F(PlanTest, PreviewValidatesFirst) {
  // The release is built for other-id, so planning for demo-mod must fail validation before
  // anything on disk is examined.
  auto rel = test::build_release({{"content/a.txt", "a"}}, "other-id");
  auto preview = preview_install(BV_PROFILE, root(), "demo-mod", rel.manifest);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().text(), "invalid manifest: manifest is for other-id");
}

TEST(PreviewJson, KeysAndPairs) {
  // The first name holds a quote, so the output must escape it. Conflicts are written as [path,
  // mod] pairs.
  Preview p{{"a\"b"}, {"o"}, {{"c/d", "m-1"}}, 1, 2, 3, 4, 5};
  EXPECT_EQ(write_preview(p),
            "{\"unmanaged\":[\"a\\\"b\"],\"orphaned\":[\"o\"],\"conflicts\":[[\"c/d\",\"m-1\"]],"
            "\"downloadBytes\":1,\"workBytes\":2,\"reusedCount\":3,\"unmanagedCount\":4,"
            "\"deleteCount\":5}");
}

#ifdef LUMARET_TOOL
TEST_F(PlanTest, ToolPrintsThePreview) {
  install("other-mod", {{"content/theirs.txt", "theirs"}});
  write_file(root() / "content/local.txt", "local");
  // theirs.txt belongs to other-mod, making it a conflict, while local.txt is an unowned file in
  // the way. Both are fetched, so the download is the whole archive, and the work adds their 4 + 5
  // = 9 bytes.
  auto rel = test::build_release({{"content/theirs.txt", "mine"}, {"content/local.txt", "new!!"}});
  test::write_release(rel, dir_ / "archive.bin", dir_ / "manifest.json");
  std::string cmd = std::string(LUMARET_TOOL) + " preview --profile bv --root " + root().string() +
                    " --mod demo-mod " + (dir_ / "manifest.json").string();
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(text,
            "{\"unmanaged\":[\"content/local.txt\"],\"orphaned\":[],\"conflicts\":[[\"content/"
            "theirs.txt\",\"other-mod\"]],\"downloadBytes\":" +
                std::to_string(rel.archive.size()) +
                ",\"workBytes\":" + std::to_string(rel.archive.size() + 9) +
                ",\"reusedCount\":0,\"unmanagedCount\":1,\"deleteCount\":0}\n");

  std::string bad = std::string(LUMARET_TOOL) + " preview --profile bv --root " + root().string() +
                    " --mod Other " + (dir_ / "manifest.json").string() + " 2>&1";
  out = ::popen(bad.c_str(), "r");
  text.clear();
  while (auto n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  // pclose returns a wait status, so WEXITSTATUS extracts the tool's exit code of 1.
  EXPECT_EQ(WEXITSTATUS(::pclose(out)), 1);
  EXPECT_EQ(text, "invalid manifest: manifest is for demo-mod\n");
}
#endif

}  // namespace
}  // namespace lumaret
