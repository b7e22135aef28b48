/*
 * Tests for the JSON records kept under .lumaret. They cover State and Commit round trips, writing
 * large records to a sink in pieces, and the parser's exact error texts. They also cover
 * Sha256Text keeping its spelling, and how the file functions handle missing, empty, malformed,
 * oversized, linked and FIFO files. Two crash tests check that a state file on disk always holds
 * the old record or the new one, never a torn one. One replays each prefix of a write's file
 * changes through CrashingFileOps, and one kills a forked writer at random moments.
 */
#include "lumaret/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "base/poll_testutil.h"
#include "base/unique_fd.h"
#include "faulty_fs_testutil.h"
#include "fs.h"
#include "peers_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using lumaret::test::read_file;
using lumaret::test::TempDir;
using lumaret::test::write_file;

// Sixty-four lowercase hex characters, so this text takes the digest form.
const std::string kSha(64, 'a');

State sample_state() {
  State s;
  s.file_id = "file-1";
  s.release_id = "rel-1";
  // The quotes in the version, and the UTF-8 pair and newline in the second path, make the writer
  // escape characters.
  s.version = "1.0 \"beta\"";
  s.roots = {"content/cars/mycar"};
  s.files = {Rec{"content/cars/mycar/a.bin", 10, kSha, 1700000000123456789ull},
             Rec{"content/cars/mycar/\xC3\xA9\n.txt", 0, kSha, 0}};
  return s;
}

TEST(StateJson, WithoutDisplacedReadsEmptyAndWritesItBackLast) {
  // The unknown field extra, with a nested value, is skipped on read and not written back. The
  // absent displaced reads as empty and is written as the last key.
  const std::string in =
      R"({"fileId":"f","releaseId":"r","version":"v","roots":["apps/x"],)"
      R"("files":[{"path":"apps/x/a","size":3,"sha256":"ab","mtime":7,"extra":[1,{"y":null}]}]})";
  auto state = parse_state(in);
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_TRUE(state->displaced.empty());
  EXPECT_EQ(write_state(*state),
            R"({"fileId":"f","releaseId":"r","version":"v","roots":["apps/x"],)"
            R"("files":[{"path":"apps/x/a","size":3,"sha256":"ab","mtime":7}],"displaced":[]})");
}

// A digest is held as its bytes, any other text as it stands: every form compares, copies and
// reads and writes back as its text.
TEST(Sha256Text, EveryTextKeepsItsSpelling) {
  // Only this text is a digest: 64 characters, all lowercase hex.
  const std::string lower = "0123456789abcdef" + std::string(48, 'f');
  std::string upper = lower;
  // One capital letter makes it text, not a digest, and writing it back must keep the capital.
  upper[10] = 'A';
  const std::vector<std::pair<std::string, bool>> cases = {
      {lower, true}, {upper, false}, {lower.substr(1), false}, {lower + "0", false},
      {"", false},   {"ab", false},  {"a\"b\n", false},        {std::string(64, 'g'), false},
  };
  std::vector<Sha256Text> all;
  for (const auto& [text, is_digest] : cases) {
    SCOPED_TRACE(text);
    const Sha256Text sha(text);
    EXPECT_EQ(sha.is_lower_hex(), is_digest);
    EXPECT_EQ(sha.str(), text);
    EXPECT_EQ(sha.size(), text.size());
    EXPECT_EQ(sha, text);
    // The copy, move and both assignments go from each form to each form, so every way of holding
    // the text is copied and moved.
    Sha256Text copy = sha;
    Sha256Text moved = std::move(copy);
    copy = moved;
    copy = std::move(moved);
    EXPECT_EQ(copy, sha);
    EXPECT_EQ(std::hash<Sha256Text>{}(copy), std::hash<Sha256Text>{}(sha));
    // Each text is written inside a record and read back, and the second write must give identical
    // JSON.
    State s = sample_state();
    s.files[0].sha256 = sha;
    const std::string json = write_state(s);
    auto back = parse_state(json);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back->files[0].sha256, text);
    EXPECT_EQ(write_state(*back), json);
    all.push_back(sha);
  }
  // Every pair of distinct texts compares unequal, lower against upper included, so comparison
  // never ignores case.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      EXPECT_EQ(all[i] == all[j], i == j) << i << " " << j;
    }
  }
}

TEST(StateJson, WrittenRecordsReadBackEqual) {
  State s = sample_state();
  s.displaced = {"content/cars/mycar/taken.bin"};
  auto back = parse_state(write_state(s));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, s);

  // Each Rename is written as a two-element array, which the prefix check below shows.
  Commit c;
  c.renames = {Rename{"0", "content/cars/mycar/a.bin"}, Rename{"12", "content/x"}};
  c.deletes = {Rec{"content/old.bin", 5, kSha, 99}};
  c.state = sample_state();
  // takeovers pair a path with the id of another mod.
  c.takeovers = {OwnedPath{"content/cars/mycar/a.bin", "other-mod"}};
  const std::string text = write_commit(c);
  EXPECT_TRUE(
      text.starts_with(R"({"renames":[["0","content/cars/mycar/a.bin"],["12","content/x"]],)"))
      << text;
  auto cback = parse_commit(text);
  ASSERT_TRUE(cback.has_value()) << cback.error().text;
  EXPECT_EQ(*cback, c);
  // Changing one mtime deep in the nested state must make the commits unequal, so equality reaches
  // every record field.
  Commit differs = c;
  differs.state.files[0].mtime += 1;
  EXPECT_NE(*cback, differs);
}

// Large records are written in pieces: the pieces together are the whole text, also where a
// piece ends inside the file list, and they read back equal.
TEST(RecordJson, LargeRecordsWrittenInPiecesReadBackEqual) {
  Commit c;
  c.state = sample_state();
  // Thirty thousand files across 97 folders. Every 1000th path carries a quote and a control byte,
  // so escapes fall within the pieces.
  for (int i = 0; i < 30000; ++i) {
    const std::string path = "content/cars/mycar/d" + std::to_string(i % 97) + "/f" +
                             std::to_string(i) + (i % 1000 == 0 ? "\"\x01.bin" : ".bin");
    // An mtime of 2^60 needs far more than 32 bits.
    c.state.files.push_back(Rec{path, static_cast<std::uint64_t>(i), kSha, 1ull << 60});
    if (i % 3 == 0) c.renames.push_back(Rename{std::to_string(i), path});
    if (i % 5 == 0) c.deletes.push_back(Rec{path + ".old", 1, kSha, 2});
  }
  c.state.displaced = {"content/cars/mycar/taken.bin"};
  c.takeovers = {OwnedPath{"content/cars/mycar/a.bin", "other-mod"}};

  std::vector<std::size_t> sizes;
  std::string pieces;
  // The sink returns true to ask for the next piece.
  write_commit(c, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    pieces += piece;
    return true;
  });
  // More than two pieces shows the text was really split, not handed over whole.
  EXPECT_GT(sizes.size(), 2u);
  // The pieces joined must equal the text written in one go.
  EXPECT_EQ(pieces, write_commit(c));
  auto back = parse_commit(pieces);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, c);

  auto state = parse_state(write_state(c.state));
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(*state, c.state);

  // A sink that stops is handed nothing more.
  int handed = 0;
  // The first call makes handed 1, and 1 < 1 is false, so the sink stops at once and handed must
  // stay 1.
  write_state(c.state, [&](std::string_view) { return ++handed < 1; });
  EXPECT_EQ(handed, 1);
}

TEST(RecordJson, ReadingRulesAndTheirTexts) {
  const std::string state_head = R"({"fileId":"f","releaseId":"r","version":"v","roots":[],)";
  struct Case {
    const char* what;
    std::string json;
    bool commit;
    std::string error;  // empty: must read
  };
  // Error texts end with the line and column where the parser stopped. The first object is 55
  // characters, so column 55 is its closing brace. An array-form State takes five elements, or six
  // with displaced. With seven, the parser stops after the sixth and reports the seventh at column
  // 23 as trailing. A Rec may also be an array of path, size, digest and mtime.
  const Case cases[] = {
      {"missing files", R"({"fileId":"f","releaseId":"r","version":"v","roots":[]})", false,
       "missing field `files` at line 1 column 55"},
      {"null displaced is no absence", state_head + R"("files":[],"displaced":null})", false,
       "invalid type: null, expected a sequence at line 1 column 82"},
      {"duplicate key", state_head + R"("files":[],"roots":[]})", false,
       "duplicate field `roots` at line 1 column 73"},
      {"array form without displaced", R"(["f","r","v",[],[]])", false, ""},
      {"array form too short", R"(["f","r","v",[]])", false,
       "invalid length 4, expected struct State with 6 elements at line 1 column 16"},
      {"array form too long", R"(["f","r","v",[],[],[],1])", false,
       "trailing characters at line 1 column 23"},
      {"rec array form", state_head + R"("files":[["a",1,"s",2]]})", false, ""},
      {"negative mtime", state_head + R"("files":[["a",1,"s",-2]]})", false,
       "invalid value: integer `-2`, expected u64 at line 1 column 77"},
      {"commit without takeovers", R"({"renames":[],"deletes":[],"state":["f","r","v",[],[]]})",
       true, ""},
      {"pair of three strings",
       R"({"renames":[["0","a","b"]],"deletes":[],"state":["f","r","v",[],[]]})", true,
       "trailing characters at line 1 column 22"},
      {"pair of one string", R"({"renames":[["0"]],"deletes":[],"state":["f","r","v",[],[]]})",
       true, "invalid length 1, expected a tuple of size 2 at line 1 column 17"},
      {"pair that is no array",
       R"({"renames":[],"deletes":[],"state":["f","r","v",[],[]],"takeovers":["a"]})", true,
       "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 71"},
      {"commit missing state", R"({"renames":[],"deletes":[]})", true,
       "missing field `state` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Any record that reads leaves got empty, which matches the cases whose error is empty.
    if (c.commit) {
      auto r = parse_commit(c.json);
      if (!r) got = r.error().text;
    } else {
      auto r = parse_state(c.json);
      if (!r) got = r.error().text;
    }
    EXPECT_EQ(got, c.error) << c.what;
  }
}

TEST(ReadJsonFile, OutcomesOfMissingEmptyFolderAndGarbage) {
  TempDir dir;
  // A missing file is success holding an empty optional, not an error.
  auto missing = read_json_file<State>(dir.path() / "none.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  write_file(dir.path() / "empty.json", "");
  auto empty = read_json_file<State>(dir.path() / "empty.json");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), IoKind::InvalidData);
  // An empty file fails as invalid data at column 0, since no value starts.
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");

  stdfs::create_directory(dir.path() / "folder.json");
  auto folder = read_json_file<State>(dir.path() / "folder.json");
  ASSERT_FALSE(folder.has_value());
  // A directory at the record's name gets its own error kind, not invalid data.
  EXPECT_EQ(folder.error().kind(), IoKind::IsADirectory);

  write_file(dir.path() / "job.json", R"({"format":1})");
  // The same reader checks other record types; a Manifest needs modId.
  auto job = read_json_file<Manifest>(dir.path() / "job.json");
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().kind(), IoKind::InvalidData);
  EXPECT_TRUE(job.error().text().starts_with("missing field `modId`")) << job.error().text();
}

TEST(WriteJsonAtomic, CreatesLumaretFoldersAndRefusesLinksAtTemporaryNames) {
  TempDir dir;
  // Records live at .lumaret/mods/<id>.json, and the write below creates those folders.
  const auto path = state_path(dir.path(), "mod-a");
  EXPECT_EQ(path, dir.path() / ".lumaret/mods/mod-a.json");
  ASSERT_TRUE(write_json_atomic(path, sample_state()).has_value());
  auto back = read_json_file<State>(path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, sample_state());

  // A link planted at another mod's temporary name never redirects the write.
  const auto victim = dir.path() / "victim";
  write_file(victim, "untouched");
  // A symlink at mod-b's temporary name; the write must fail rather than follow it, so victim
  // keeps its text.
  stdfs::create_symlink(victim, dir.path() / ".lumaret/mods/mod-b.json.tmp");
  auto refused = write_json_atomic(state_path(dir.path(), "mod-b"), sample_state());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_file(victim), "untouched");

  Commit c;
  c.state = sample_state();
  const auto job = dir.path() / ".lumaret/jobs/mod-a";
  // commit_path puts a commit in the job folder as commit.json, written through the same temporary
  // name.
  ASSERT_TRUE(write_json_atomic(commit_path(job), c).has_value());
  auto cback = read_json_file<Commit>(commit_path(job));
  ASSERT_TRUE(cback.has_value() && cback->has_value());
  EXPECT_EQ(**cback, c);
  // After the rename, no temporary file is left beside the commit.
  EXPECT_FALSE(stdfs::exists(job / "commit.json.tmp"));
}

// A FIFO where a record or its temporary name belongs never blocks the engine: it is an error
// naming the path. (Should a read or write block, a writer or reader opened after a bound lets
// it go and the test fails instead of hanging.)
TEST(SpecialFiles, FifoAtARecordOrItsTemporaryNameIsAnErrorNamingIt) {
  TempDir dir;
  const auto state = state_path(dir.path(), "mod-a");
  // Only the folders are created, so the FIFO itself sits at the record's name.
  stdfs::create_directories(state.parent_path());
  ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0);
  const auto temp = dir.path() / ".lumaret/mods/mod-b.json.tmp";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0644), 0);
  // Runs `call`; should it block, opening the FIFO's other end after a bound lets it go.
  auto bounded = [](const stdfs::path& fifo, auto call) {
    // Running the call on another thread lets the test thread time out instead of hanging.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(bv::testutil::scaled(std::chrono::seconds(60))) !=
        std::future_status::ready) {
      // Opening read-write without blocking gives the FIFO both ends, so a call blocked on it can
      // go on; the descriptor closes at the end of this block.
      const bv::UniqueFd other_end(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "blocked on the FIFO " << fifo;
    }
    return result.get();
  };

  auto r = bounded(state, [&] { return read_json_file<State>(state); });
  ASSERT_FALSE(r.has_value());
  // The read fails naming the FIFO, with no attempt to read it.
  EXPECT_EQ(r.error().text(), state.string() + " is not a regular file");
  auto w = bounded(
      temp, [&] { return write_json_atomic(state_path(dir.path(), "mod-b"), sample_state()); });
  ASSERT_FALSE(w.has_value());
  // The error names the temporary path where the FIFO sits.
  EXPECT_EQ(w.error().text(), temp.string() + " is not a regular file");
  // The refused write leaves no record for mod-b.
  EXPECT_FALSE(stdfs::exists(state_path(dir.path(), "mod-b")));
}

// What is written must read back: a record past the reader's cap is refused before the file is
// touched, and the old record stays.
TEST(WriteJsonAtomic, RecordPastTheReadersCapIsRefusedUnwritten) {
  TempDir dir;
  const auto path = state_path(dir.path(), "mod-a");
  ASSERT_TRUE(write_json_atomic(path, sample_state()).has_value());
  const auto before = read_file(path);
  State huge = sample_state();
  // The version alone is as long as the cap, so the whole text is over it.
  huge.version.assign(kMaxRecordFileSize, 'v');
  auto r = write_json_atomic(path, huge);
  ASSERT_FALSE(r.has_value());
  // The refusal uses EFBIG, the usual code for a file too large.
  EXPECT_EQ(r.error().os_code(), EFBIG);
  // The old record is untouched, and no temporary file is left.
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(stdfs::exists(fs::temp_path_for(path)));
}

TEST(ValidateState, CountLimitsForEachList) {
  // Each of roots, files and displaced may hold 100000 entries, and one more fails.
  for (int list = 0; list < 3; ++list) {
    for (std::size_t n : {std::size_t{100000}, std::size_t{100001}}) {
      State s;
      if (list == 0) s.roots.assign(n, "apps/a");
      // Repeated identical paths and an empty digest pass; only the count is checked here.
      if (list == 1) s.files.assign(n, Rec{"apps/a", 0, "", 0});
      if (list == 2) s.displaced.assign(n, "apps/a");
      auto r = validate_state(std::nullopt, s);
      if (n == 100000) {
        EXPECT_TRUE(r.has_value()) << "list " << list;
      } else {
        ASSERT_FALSE(r.has_value()) << "list " << list;
        EXPECT_EQ(r.error().text(), "invalid manifest: state too large");
      }
    }
  }
}

TEST(ValidateState, PathRulesWithAndWithoutProfile) {
  State s;
  s.files = {Rec{"../x", 0, "", 0}};
  // A parent component is refused with or without a profile, so this rule does not depend on the
  // game.
  for (auto profile : {std::optional<GameProfile>{}, std::optional(BV_PROFILE)}) {
    auto r = validate_state(profile, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid manifest: invalid path component: ../x");
  }
  // A path into .lumaret passes without a profile; only BV_PROFILE's allow rule refuses it.
  s.files = {Rec{".lumaret/mods/a.json", 0, "", 0}};
  EXPECT_TRUE(validate_state(std::nullopt, s).has_value());
  auto with = validate_state(BV_PROFILE, s);
  ASSERT_FALSE(with.has_value());
  EXPECT_EQ(with.error().text(),
            "invalid manifest: path not allowed for this game: .lumaret/mods/a.json");
  // Order: roots are tested before files.
  s.roots = {"/abs"};
  EXPECT_EQ(validate_state(std::nullopt, s).error().text(),
            "invalid manifest: not a relative / path: /abs");
}

TEST(ReadState, MissingSidecarsAndLinks) {
  TempDir dir;
  // No record on disk is success holding an empty optional.
  auto none = read_state(BV_PROFILE, dir.path(), "m");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  State evo;
  evo.files = {Rec{"Car.json", 1, kSha, 1}};
  ASSERT_TRUE(write_json_atomic(state_path(dir.path(), "m"), evo).has_value());
  // Under EVO_PROFILE, a .json file needs a matching .kspkg among files or displaced. The error
  // names the folded path car.json.
  auto unmatched = read_state(EVO_PROFILE, dir.path(), "m");
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().text(), "invalid manifest: unmatched EVO sidecar: car.json");
  // The displaced car.kspkg pairs with Car.json once both are folded, so the record reads and
  // equals what was written.
  evo.displaced = {"car.kspkg"};
  ASSERT_TRUE(write_json_atomic(state_path(dir.path(), "m"), evo).has_value());
  auto matched = read_state(EVO_PROFILE, dir.path(), "m");
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->value(), evo);

  write_file(state_path(dir.path(), "bad"), "{");
  auto bad = read_state(EVO_PROFILE, dir.path(), "bad");
  ASSERT_FALSE(bad.has_value());
  // A parse failure comes back as an Io error that carries the InvalidData kind.
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_EQ(bad.error().io_error().kind(), IoKind::InvalidData);

  // `.lumaret` reached through a link: refused before anything is read.
  TempDir other;
  // The second game folder's .lumaret is a link to the first one's, so the record it leads to
  // exists but must not be read.
  stdfs::create_directory_symlink(dir.path() / ".lumaret", other.path() / ".lumaret");
  auto linked = read_state(EVO_PROFILE, other.path(), "m");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(),
            ".lumaret/mods/m.json passes through a link inside the game folder");
}

TEST(RecordTime, FileBefore1970IsRecordedAsZeroAndStaysUnchanged) {
  TempDir dir;
  const auto f = dir.path() / "old.bin";
  write_file(f, "x");
  // Both times are one day before 1970.
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto st = fs::file_ops().lstat(f);
  ASSERT_TRUE(st.has_value());
  // record_time records a time before 1970 as 0.
  EXPECT_EQ(fs::record_time(*st), 0u);
  // A second stat gives the same value, so the recorded time stays the same across reads.
  EXPECT_EQ(fs::record_time(*fs::file_ops().lstat(f)), fs::record_time(*st));
}

// Every file change of a state write goes through the replaceable file layer: replaying each
// prefix of them leaves the old state or the new one, never a torn or missing file.
TEST(WriteJsonAtomic, EveryPrefixOfAStateWriteLeavesTheOldOrTheNewState) {
  State old_state = sample_state();
  State new_state = sample_state();
  new_state.version = "2.0";
  new_state.displaced = {"content/cars/mycar/x"};
  // crash_at is how many file changes CrashingFileOps lets through. It grows until the write
  // finishes, with 50 as the bound.
  for (std::size_t crash_at = 0;; ++crash_at) {
    ASSERT_LT(crash_at, 50u) << "the write never finished";
    TempDir dir;
    const auto path = state_path(dir.path(), "m");
    ASSERT_TRUE(write_json_atomic(path, old_state).has_value());
    lumaret::test::CrashingFileOps ops(dir.path(), crash_at);
    IoResult<void> result;
    {
      // While the guard lives, file calls go through ops; it is destroyed before reading, so the
      // check reads the real disk.
      fs::ScopedFileOps guard(ops);
      result = write_json_atomic(path, new_state);
    }
    auto now = read_json_file<State>(path);
    // After any crash point the file must exist and parse.
    ASSERT_TRUE(now.has_value() && now->has_value()) << "crash at change " << crash_at;
    EXPECT_TRUE(**now == old_state || **now == new_state) << "crash at change " << crash_at;
    if (result) {
      EXPECT_FALSE(ops.crashed());
      EXPECT_EQ(**now, new_state);
      // A full write needs at least four changes, so success at a smaller crash_at would mean some
      // change bypassed the file layer.
      EXPECT_GE(crash_at, 4u) << "open, write, flush and rename are all changes";
      break;
    }
  }
}

// --- a writer killed at random points ---------------------------------------------------------

// Rewrites one state file with two alternating large records until it is killed. Runs in a
// forked child of this single-threaded test program.
[[noreturn]] void run_writer(const stdfs::path& root) {
  // The records differ in file count, 2000 and 1500, so a reader can tell which one survived.
  State a = sample_state();
  State b = sample_state();
  a.files.assign(2000, Rec{"content/cars/mycar/a.bin", 1, kSha, 1});
  b.files.assign(1500, Rec{"content/cars/mycar/b.bin", 2, kSha, 2});
  (void)write_json_atomic(state_path(root, "crash"), a);
  // Tell the parent that the first record is complete, so its random kill lands among rewrites.
  write_file(root / "started", "");
  // Writes alternate for ever, so the kill always lands among rewrites.
  for (;;) {
    (void)write_json_atomic(state_path(root, "crash"), b);
    (void)write_json_atomic(state_path(root, "crash"), a);
  }
}

TEST(RecordCrash, KilledWriterLeavesTheOldOrTheNewRecordNeverATornOne) {
  TempDir dir;
  // A fixed seed repeats the same kill delays on every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  const auto path = state_path(dir.path(), "crash");
  const auto started = dir.path() / "started";
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never returns from run_writer, so only the parent runs on.
    if (pid == 0) run_writer(dir.path());
    const auto give_up =
        std::chrono::steady_clock::now() + bv::testutil::scaled(std::chrono::seconds(60));
    // The parent waits for the started marker, within a scaled bound.
    while (!stdfs::exists(started) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A random delay of 0 to 20 ms spreads the kills over different points of the writes.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The writer loops for ever, so it must have ended by the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << status;
    // Removing the marker makes the next round wait for its own writer's first record.
    stdfs::remove(started);

    auto loaded = read_json_file<State>(path);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().text();
    ASSERT_TRUE(loaded->has_value()) << "round " << round << ": the record vanished";
    const auto n = (*loaded)->files.size();
    // Any other count would mean a torn or mixed record.
    EXPECT_TRUE(n == 2000 || n == 1500) << "round " << round << ": " << n << " files";
  }
}

}  // namespace
}  // namespace lumaret
