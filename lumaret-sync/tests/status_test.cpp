/*
 * Tests mod listing, mod status and the status scan against real game folders in temporary
 * directories. Helpers write state records and job manifests at the engine's paths, and snapshot
 * lets a test compare the whole tree before and after a call to show it only reads. The list and
 * status tests fix the id rules, the condition derived from roots, files and displaced entries,
 * and the refusal of links on the way to a record. The StatusScan and RecordCache tests check that
 * one scan, alone or on several threads and with or without a cache, answers each mod as
 * mod_status does; the last test runs the lumaret tool when LUMARET_TOOL is defined.
 */
#include "lumaret/status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include <map>
#include <string>

#include "forwarding_fs_testutil.h"
#include "fs.h"
#include "lumaret/records.h"
#include "peers_testutil.h"

namespace lumaret {
namespace {

namespace k = mod_status_kind;
namespace stdfs = std::filesystem;
using lumaret::test::TempDir;
using lumaret::test::write_file;

// Every file below `root`, with its content (folders end in "/"), to prove nothing was written.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  // Keyed by path relative to root, so comparing two snapshots catches any file added, removed,
  // changed or relinked.
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    const auto rel = stdfs::relative(it->path(), root).string();
    // Checked first, so a link is recorded by its target and never read through.
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = lumaret::test::read_file(it->path());
    }
  }
  return out;
}

// Every listed file gets the same record apart from its path; the file id and version are the ones
// the status tests expect back.
State state_with(std::vector<std::string> roots, std::vector<std::string> files) {
  State s;
  s.file_id = "file-1";
  s.release_id = "rel-1";
  s.version = "2.0";
  s.roots = std::move(roots);
  for (auto& f : files) s.files.push_back(Rec{f, 1, std::string(64, 'a'), 1});
  return s;
}

// Written at the path the engine reads, with the engine's own atomic writer.
void put_state(const stdfs::path& root, const std::string& id, const State& s) {
  ASSERT_TRUE(write_json_atomic(state_path(root, id), s).has_value());
}

// A job manifest at .lumaret/jobs/<id>/job.json, with its own file id so tests can tell it from
// the state's "file-1".
void put_job(const stdfs::path& root, const std::string& id, const std::string& file_id) {
  Manifest m;
  m.format = 1;
  m.mod_id = id;
  m.release_id = "rel-2";
  m.file_id = file_id;
  m.version = "3.0";
  ASSERT_TRUE(write_json_atomic(root / ".lumaret/jobs" / id / "job.json", m).has_value());
}

TEST(ListMods, GameFolderWithoutRecordsListsNothing) {
  TempDir dir;
  // No .lumaret folder at all counts as no mods, not as an error.
  auto ids = list_mods(dir.path());
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  auto st = mod_status(dir.path(), "any");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, ModStatus(k::NotInstalled{}));
}

TEST(ListMods, TakesValidIdsFromStatesAndJobsSortedOnce) {
  TempDir dir;
  const auto mods = dir.path() / ".lumaret/mods";
  // Of these, only "Abc", "abc" and "zz" are expected: ids keep their case, the extension must be
  // exactly ".json", and a blank, a dot, an empty id or a trailing ".tmp" rule a name out.
  for (const char* name : {"Abc.json", "abc.json", "x.JSON", "bad id.json", "abc.json.tmp",
                           "a.b.json", ".json", "zz.json"}) {
    write_file(mods / name, "{}");
  }
  stdfs::create_directories(dir.path() / ".lumaret/jobs/abc");
  stdfs::create_directories(dir.path() / ".lumaret/jobs/zz");
  stdfs::create_directories(dir.path() / ".lumaret/jobs/has.dot");
  // Job ids come from entry names whether folder or file, while "has.dot" is left out for its dot.
  write_file(dir.path() / ".lumaret/jobs/file-id", "a file counts too");
  const auto before = snapshot(dir.path());
  auto ids = list_mods(dir.path());
  ASSERT_TRUE(ids.has_value());
  // Sorted by byte value, so uppercase comes first, and "zz" appears once although both sources
  // hold it.
  EXPECT_EQ(*ids, (std::vector<std::string>{"Abc", "abc", "file-id", "zz"}));
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(ListMods, SourceThatIsAFileGivesNoIdsButALinkIsAnError) {
  TempDir dir;
  // A mods path that is a plain file adds nothing, while the jobs folder still counts.
  write_file(dir.path() / ".lumaret/mods", "not a folder");
  stdfs::create_directories(dir.path() / ".lumaret/jobs/j1");
  auto ids = list_mods(dir.path());
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{"j1"});

  TempDir linked;
  stdfs::create_directories(linked.path() / "elsewhere");
  write_file(linked.path() / "elsewhere/m.json", "{}");
  stdfs::create_directories(linked.path() / ".lumaret");
  // A link in place of the mods folder is refused even though its target lies inside the same
  // tree.
  stdfs::create_directory_symlink(linked.path() / "elsewhere", linked.path() / ".lumaret/mods");
  auto refused = list_mods(linked.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(refused.error().text(), ".lumaret/mods passes through a link inside the game folder");
}

TEST(ModStatus, BadIdIsInvalidInput) {
  TempDir dir;
  // Too long at 129 characters, a blank, a dot and an empty id are each refused with the id in the
  // message.
  for (const std::string& id :
       {std::string(129, 'a'), std::string("a b"), std::string("a.b"), std::string("")}) {
    auto st = mod_status(dir.path(), id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(st.error().text(), "invalid manifest: bad mod id " + id);
  }
}

TEST(ModStatus, ConditionFromStateAndDisk) {
  struct Case {
    const char* what;
    std::vector<std::string> roots;
    std::vector<std::string> files;
    std::vector<std::string> on_disk;  // files created below the game folder
    std::vector<std::string> displaced;
    // With roots a and b: both present gives 1, one missing gives 2, both missing gives 3.
    int expected;  // index into ModStatus
  };
  // "roots decide, not files" expects 1 though a listed file is absent, because files count only
  // when there are no roots; a non-empty displaced list gives 2 with every root present.
  const Case cases[] = {
      {"all roots",
       {"content/a", "content/b"},
       {"content/a/x"},
       {"content/a/x", "content/b/y"},
       {},
       1},
      {"one root gone", {"content/a", "content/b"}, {}, {"content/a/x"}, {}, 2},
      {"both roots gone", {"content/a", "content/b"}, {}, {}, {}, 3},
      {"roots decide, not files", {"content/a"}, {"content/a/gone"}, {"content/a/other"}, {}, 1},
      {"no roots: files", {}, {"apps/f1", "apps/f2"}, {"apps/f1"}, {}, 2},
      {"no roots, no files", {}, {}, {}, {}, 1},
      {"displaced", {"content/a"}, {}, {"content/a/x"}, {"content/a/y"}, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // write_file creates parent folders, which is what makes a root present.
    for (const auto& f : c.on_disk) write_file(dir.path() / f, "x");
    State s = state_with(c.roots, c.files);
    s.displaced = c.displaced;
    put_state(dir.path(), "mod", s);
    const auto before = snapshot(dir.path());
    auto st = mod_status(dir.path(), "mod");
    ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error().text();
    EXPECT_EQ(st->index(), static_cast<std::size_t>(c.expected)) << c.what;
    // Only alternatives that carry a version are checked for the state's file id and version.
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.version; }) {
            EXPECT_EQ(v.file_id, "file-1") << c.what;
            EXPECT_EQ(v.version, "2.0") << c.what;
          }
        },
        *st);
    EXPECT_EQ(snapshot(dir.path()), before) << c.what << ": nothing is ever written";
  }
}

TEST(ModStatus, RootReachedThroughALinkCountsAsAbsent) {
  TempDir dir;
  write_file(dir.path() / "real/x", "x");
  write_file(dir.path() / "content/b/y", "y");
  // content/a exists only as a link to a folder holding a file; it still counts as absent, so with
  // content/b present the result is Damaged.
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "content/a");
  put_state(dir.path(), "mod", state_with({"content/a", "content/b"}, {}));
  auto st = mod_status(dir.path(), "mod");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, ModStatus(k::Damaged{"file-1", "2.0"}));
}

TEST(ModStatus, InterruptedJobWithAndWithoutState) {
  TempDir dir;
  put_job(dir.path(), "mod", "file-2");
  auto only_job = mod_status(dir.path(), "mod");
  ASSERT_TRUE(only_job.has_value());
  // With no state there is no installed file id; the job's file id is the target.
  EXPECT_EQ(*only_job, ModStatus(k::Interrupted{std::nullopt, "file-2"}));

  put_state(dir.path(), "mod", state_with({}, {}));
  auto both = mod_status(dir.path(), "mod");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, ModStatus(k::Interrupted{"file-1", "file-2"}));
  EXPECT_EQ(mod_status_name(*both), "Interrupted");

  // A job manifest that is not valid JSON is no job: the installed condition shows.
  write_file(dir.path() / ".lumaret/jobs/mod/job.json", "garbage");
  auto garbage = mod_status(dir.path(), "mod");
  ASSERT_TRUE(garbage.has_value());
  // The broken job is ignored, and a state with no roots and no files gives Installed.
  EXPECT_EQ(*garbage, ModStatus(k::Installed{"file-1", "2.0"}));
}

TEST(ModStatus, BadStateFailsEvenWithAJob) {
  TempDir dir;
  put_job(dir.path(), "mod", "file-2");
  // A state that does not parse fails the call even though a valid job exists.
  write_file(state_path(dir.path(), "mod"), "{not json");
  auto unreadable = mod_status(dir.path(), "mod");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), IoKind::InvalidData);

  // A root that climbs out of the game folder fails the state's checks with InvalidData.
  put_state(dir.path(), "mod", state_with({"../escape"}, {}));
  auto unchecked = mod_status(dir.path(), "mod");
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(unchecked.error().text(), "invalid manifest: invalid path component: ../escape");
}

TEST(ModStatus, LinkOnTheWayToTheRecordsIsAnError) {
  TempDir dir;
  TempDir elsewhere;
  put_state(elsewhere.path(), "mod", state_with({}, {}));
  // The whole .lumaret folder is a link to another game folder holding a valid state; the error
  // names the state's path.
  stdfs::create_directory_symlink(elsewhere.path() / ".lumaret", dir.path() / ".lumaret");
  auto st = mod_status(dir.path(), "mod");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(st.error().text(),
            ".lumaret/mods/mod.json passes through a link inside the game folder");
}

// Mods "a" to "n" below `root`, in every shape that a scan must answer as mod_status does.
void put_every_shape(const stdfs::path& root) {
  write_file(root / "content/a/x", "x");
  write_file(root / "content/plain", "x");
  // content/link points back at content, so content/link/a reaches content/a through a link.
  stdfs::create_directory_symlink(root / "content", root / "content/link");
  put_state(root, "a", state_with({"content/a"}, {}));
  // b's second root lies through that link and counts as absent.
  put_state(root, "b", state_with({"content/a", "content/link/a"}, {}));
  // c has no roots, so its files decide, and gone/c is absent.
  put_state(root, "c", state_with({}, {"gone/c", "content/a/x"}));
  put_state(root, "d", state_with({"gone/d"}, {}));
  // e's root lies below a plain file, so it cannot exist.
  put_state(root, "e", state_with({"content/plain/e"}, {}));
  put_job(root, "f", "file-2");
  put_state(root, "g", state_with({"content/a"}, {}));
  // A .json file outside the mods folder is never listed.
  write_file(root / "outside.json", "{}");
  // h.json is a link to a's valid record and must be refused rather than read through.
  stdfs::create_symlink(root / ".lumaret/mods/a.json", root / ".lumaret/mods/h.json");
  // g's job folder is a link to content.
  stdfs::create_symlink(root / "content", root / ".lumaret/jobs/g");
  // The records themselves in every shape that the opened records folders must not take at
  // face value: a job manifest that is a link, a folder, or no manifest; a job "folder" that is
  // a file; a state that does not parse or fails its checks.
  put_state(root, "i", state_with({"content/a"}, {}));
  put_job(root, "i", "file-2");
  // i's job manifest is moved out and replaced by a link to it.
  stdfs::rename(root / ".lumaret/jobs/i/job.json", root / "job-i.json");
  stdfs::create_symlink(root / "job-i.json", root / ".lumaret/jobs/i/job.json");
  put_state(root, "j", state_with({"content/a"}, {}));
  // j's job folder is a plain file, which leaves j's answer unchanged.
  write_file(root / ".lumaret/jobs/j", "x");
  put_state(root, "k", state_with({"content/a"}, {}));
  // k's job manifest is a folder.
  stdfs::create_directories(root / ".lumaret/jobs/k/job.json");
  put_state(root, "l", state_with({"content/a"}, {}));
  // l's job manifest parses as JSON but lacks the other fields.
  write_file(root / ".lumaret/jobs/l/job.json", R"({"releaseId":"r"})");
  // m's state does not parse.
  write_file(root / ".lumaret/mods/m.json", "{");
  // n's root escapes the game folder.
  put_state(root, "n", state_with({"../n"}, {}));
}

// A scan keeps what its walks proved about folders; a later mod must still get what mod_status
// gives it alone: a link below a proven folder, a folder proven missing, a record that is a link.
TEST(StatusScan, GivesEveryModWhatModStatusGivesIt) {
  TempDir dir;
  put_every_shape(dir.path());

  // One scan serves every mod in order, so what it proved about folders for earlier mods carries
  // over to later ones.
  StatusScan scan(dir.path());
  auto ids = scan.list_mods();
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
                                            "l", "m", "n"}));
  for (const std::string& id : *ids) {
    ModRecords records;
    // records receives the state and job the scan read, for the checks below.
    auto scanned = scan.status(id, &records);
    auto alone = mod_status(dir.path(), id);
    ASSERT_EQ(scanned.has_value(), alone.has_value()) << id;
    if (alone) {
      EXPECT_EQ(*scanned, *alone) << id;
      // Every mod that gets an answer has a state except f, which has only a job.
      EXPECT_EQ(records.state.has_value(), id != "f") << id;
      EXPECT_EQ(records.job.has_value(), id == "f") << id;
      // A job manifest that is a folder or lacks fields is marked unreadable instead of failing
      // the call.
      EXPECT_EQ(records.job_unreadable, id == "k" || id == "l") << id;
      if (records.state) {
        const auto mtime = stdfs::last_write_time(state_path(dir.path(), id));
        // The file's time on the system clock since the epoch, compared with the recorded seconds
        // plus nanoseconds.
        const auto since = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
        ASSERT_TRUE(records.state_modified.has_value()) << id;
        EXPECT_EQ(std::chrono::seconds(records.state_modified->sec) +
                      std::chrono::nanoseconds(records.state_modified->nsec),
                  since)
            << id;
      }
    } else {
      // Errors must match in kind and in exact text.
      EXPECT_EQ(scanned.error().kind(), alone.error().kind()) << id;
      EXPECT_EQ(scanned.error().text(), alone.error().text()) << id;
    }
  }
  EXPECT_EQ(*scan.status("a"), ModStatus(k::Installed{"file-1", "2.0"}));
  EXPECT_EQ(*scan.status("b"), ModStatus(k::Damaged{"file-1", "2.0"}));
  EXPECT_EQ(*scan.status("c"), ModStatus(k::Damaged{"file-1", "2.0"}));
  EXPECT_EQ(*scan.status("d"), ModStatus(k::Missing{"file-1", "2.0"}));
  EXPECT_EQ(*scan.status("e"), ModStatus(k::Missing{"file-1", "2.0"}));
  EXPECT_EQ(scan.status("g").error().text(),
            ".lumaret/jobs/g/job.json passes through a link inside the game folder");
  EXPECT_EQ(scan.status("h").error().text(),
            ".lumaret/mods/h.json passes through a link inside the game folder");
  EXPECT_EQ(scan.status("i").error().text(),
            ".lumaret/jobs/i/job.json passes through a link inside the game folder");
  EXPECT_EQ(*scan.status("j"), ModStatus(k::Installed{"file-1", "2.0"}));
  EXPECT_EQ(scan.status("m").error().kind(), IoKind::InvalidData);
  EXPECT_EQ(scan.status("n").error().text(), "invalid manifest: invalid path component: ../n");
}

// A long list shared among threads: every mod gets what a scan one by one gives it, its records
// are told once, and what the threads read is kept in the cache for the next scan.
TEST(StatusScan, ManyModsOnSeveralThreadsGetWhatOneByOneGives) {
  TempDir dir;
  put_every_shape(dir.path());
  // Enough ids for every thread to get its full share.
  const std::size_t fillers = StatusScan::kIdsPerThread * StatusScan::kMaxThreads;
  // The first filler's record, written as the engine writes it, is the others' pattern (written
  // without a flush each, for speed).
  put_state(dir.path(), "z-00000", state_with({"content/z-00000"}, {}));
  const std::string pattern = lumaret::test::read_file(state_path(dir.path(), "z-00000"));
  // The root is found in the engine's JSON text, so each filler can get its own id by a plain edit
  // of that text.
  const std::size_t root_at = pattern.find("content/z-00000");
  ASSERT_NE(root_at, std::string::npos);
  for (std::size_t i = 0; i < fillers; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "z-%05zu", i);
    // Every other one has its folder.
    if (i % 2 == 0) stdfs::create_directories(dir.path() / "content" / id);
    std::string text = pattern;
    // Skips the 8 characters of "content/" and overwrites the 7 of "z-00000"; every id below
    // 100000 is also 7 characters, so the text keeps its length.
    text.replace(root_at + 8, 7, id);
    // Filler 0 keeps the record that put_state wrote.
    if (i != 0) write_file(state_path(dir.path(), id), text);
  }
  // Turns a result into the condition's name or the error text, so scans can be compared as
  // strings.
  auto answer = [](const IoResult<ModStatus>& status) {
    return status ? std::string(mod_status_name(*status)) : status.error().text();
  };

  StatusScan alone(dir.path());
  const auto ids = alone.list_mods().value();
  ASSERT_EQ(ids.size(), 14 + fillers);
  std::vector<std::string> expected;
  // The reference answers come from a scan with no cache, one mod at a time.
  for (const std::string& id : ids) expected.push_back(answer(alone.status(id)));

  // The same cache serves both rounds: the first fills it, the second answers from it, and both
  // must match the reference.
  RecordCache cache(-60);
  for (int round = 0; round < 2; ++round) {
    StatusScan scan(dir.path(), &cache);
    ASSERT_EQ(scan.list_mods().value(), ids);
    std::vector<int> told(ids.size(), 0);
    std::vector<std::string> versions(ids.size());
    // The callback gets each mod's index and records, and must run exactly once per id.
    const auto statuses = scan.statuses(ids, [&](std::size_t at, ModRecords& records) {
      ++told[at];
      if (records.state) versions[at] = records.state->version;
    });
    ASSERT_EQ(statuses.size(), ids.size());
    for (std::size_t at = 0; at < ids.size(); ++at) {
      EXPECT_EQ(answer(statuses[at]), expected[at]) << ids[at] << " round " << round;
      EXPECT_EQ(told[at], 1) << ids[at];
      if (ids[at].starts_with("z-")) {
        EXPECT_EQ(versions[at], "2.0") << ids[at];
      }
    }
    // The valid states read through the opened folder: the fillers and "a" to "l" but "f" and
    // "h" (no state; a link).
    EXPECT_EQ(cache.size(), fillers + 10) << "round " << round;
  }
}

// The real file layer, counting the record files opened through an open folder.
class CountingReads final : public test::ForwardingFileOps {
 public:
  // Notes the name of every file opened relative to an open folder, then opens it as usual.
  fs::FsResult<fs::Fd> open_read_at(fs::Fd dir, const char* name) override {
    opened.emplace_back(name);
    return ForwardingFileOps::open_read_at(dir, name);
  }

  std::vector<std::string> opened;
};

// Every mod's status in one scan with `cache`, and the record files the scan opened.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> scan_with(
    const stdfs::path& root, RecordCache& cache) {
  CountingReads ops;
  // Installs ops as the file layer for this scope, so the scan's opens are counted.
  fs::ScopedFileOps scoped(ops);
  std::map<std::string, std::string> out;
  StatusScan scan(root, &cache);
  auto ids = scan.list_mods();
  EXPECT_TRUE(ids.has_value());
  for (const std::string& id : ids.value_or(std::vector<std::string>{})) {
    ModRecords records;
    auto status = scan.status(id, &records);
    if (!status) {
      out[id] = status.error().text();
    } else {
      out[id] = std::string(mod_status_name(*status));
      // Adding the version shows whether the record's current content was used.
      if (records.state) out[id] += " " + records.state->version;
    }
  }
  return {out, ops.opened};
}

// A cache spares reading a record that has not changed; anything that changed is read again,
// and what is on the disk besides the records (the mods' folders) is always looked at.
TEST(RecordCache, ARecordIsReadAgainOnlyWhenItChanged) {
  TempDir dir;
  write_file(dir.path() / "content/a/x", "x");
  write_file(dir.path() / "content/b/x", "x");
  put_state(dir.path(), "a", state_with({"content/a"}, {}));
  put_state(dir.path(), "b", state_with({"content/b"}, {}));
  put_state(dir.path(), "c", state_with({"content/c"}, {}));
  using Statuses = std::map<std::string, std::string>;
  using Names = std::vector<std::string>;

  // Kept however recently they were written, so that the test need not wait.
  RecordCache cache(-60);
  const Statuses first = {{"a", "Installed 2.0"}, {"b", "Installed 2.0"}, {"c", "Missing 2.0"}};
  // The first scan opens every state once and keeps all three.
  EXPECT_EQ(scan_with(dir.path(), cache), std::pair(first, Names{"a.json", "b.json", "c.json"}));
  EXPECT_EQ(cache.size(), 3u);
  // Nothing changed, so the second scan opens no record and gives the same answers.
  EXPECT_EQ(scan_with(dir.path(), cache), std::pair(first, Names{}));

  State b = state_with({"content/b"}, {});
  b.version = "2.1";
  put_state(dir.path(), "b", b);
  stdfs::remove(state_path(dir.path(), "c"));
  stdfs::remove_all(dir.path() / "content/a");
  // Only b is opened again; c leaves the cache, and a's answer changes with its folder while its
  // record is not read.
  EXPECT_EQ(scan_with(dir.path(), cache),
            std::pair(Statuses{{"a", "Missing 2.0"}, {"b", "Installed 2.1"}}, Names{"b.json"}));
  EXPECT_EQ(cache.size(), 2u);

  // A record replaced by a link is refused, as without a cache.
  stdfs::rename(state_path(dir.path(), "a"), dir.path() / "a.json");
  stdfs::create_symlink(dir.path() / "a.json", state_path(dir.path(), "a"));
  EXPECT_EQ(scan_with(dir.path(), cache).first.at("a"),
            ".lumaret/mods/a.json passes through a link inside the game folder");

  // Another game folder starts the cache afresh.
  TempDir other;
  put_state(other.path(), "b", state_with({}, {}));
  // A different root empties the cache first, leaving only the new folder's record.
  EXPECT_EQ(scan_with(other.path(), cache),
            std::pair(Statuses{{"b", "Installed 2.0"}}, Names{"b.json"}));
  EXPECT_EQ(cache.size(), 1u);

  // Records changed a moment ago are not kept: a change within the file system's clock step
  // could leave their times as they were.
  RecordCache settling;
  // The default cache keeps nothing this fresh, so each state, a's link included, is opened and
  // none is kept.
  EXPECT_EQ(scan_with(dir.path(), settling).second, (Names{"a.json", "b.json"}));
  EXPECT_EQ(settling.size(), 0u);
}

#ifdef LUMARET_TOOL
// exit_code stays -1 when the tool could not be started or did not exit normally.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the lumaret tool with `args` (no shell word splitting surprises: the test's own paths
// have no blanks or quotes).
ToolRun run_tool(const std::string& args, const stdfs::path& scratch) {
  const auto err_file = scratch / "stderr.txt";
  // stderr goes to a file in scratch, so popen's pipe carries stdout alone.
  const std::string cmd = std::string(LUMARET_TOOL) + " " + args + " 2>" + err_file.string();
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  // pclose gives the wait status; only a normal exit yields a code.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = lumaret::test::read_file(err_file);
  return r;
}

TEST(LumaretTool, ListAndStatusPrintCompactJson) {
  TempDir dir;
  TempDir scratch;
  const auto root = dir.path().string();
  // An empty game folder prints an empty JSON array.
  auto empty = run_tool("list --root " + root, scratch.path());
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "[]\n");

  write_file(dir.path() / "content/a/x", "x");
  put_state(dir.path(), "m1", state_with({"content/a"}, {}));
  put_job(dir.path(), "j-2", "file-9");
  auto list = run_tool("list --root " + root, scratch.path());
  EXPECT_EQ(list.exit_code, 0);
  // Ids from the state and the job, sorted.
  EXPECT_EQ(list.out, "[\"j-2\",\"m1\"]\n");

  auto installed = run_tool("status --root " + root + " --mod m1", scratch.path());
  EXPECT_EQ(installed.exit_code, 0);
  EXPECT_EQ(installed.out, R"({"status":"Installed","fileId":"file-1","version":"2.0"})"
                           "\n");
  auto interrupted = run_tool("status --root " + root + " --mod j-2", scratch.path());
  // An interrupted mod with no state has only the target file id.
  EXPECT_EQ(interrupted.out, R"({"status":"Interrupted","targetFileId":"file-9"})"
                             "\n");
  auto none = run_tool("status --root " + root + " --mod other", scratch.path());
  EXPECT_EQ(none.out, R"({"status":"NotInstalled"})"
                      "\n");

  auto bad = run_tool("status --root " + root + " --mod a.b", scratch.path());
  // A refused id exits with 1, prints nothing on stdout and the error text on stderr.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "invalid manifest: bad mod id a.b\n");
  // A status call without --mod exits with 2.
  EXPECT_EQ(run_tool("status --root " + root, scratch.path()).exit_code, 2);
}
#endif

}  // namespace
}  // namespace lumaret
