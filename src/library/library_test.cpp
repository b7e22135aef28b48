/*
 * Tests the simulator wire names, the parsing of game-folders.json, the check that a stored root
 * is in its canonical form, how Library::create treats missing, damaged, unreadable and linked
 * files, and is_busy. Most tests build their files inside a fresh TempDir and read the roots back
 * through roots_of, which copies the map under roots_mutex. The damage tests check both that the
 * start goes on with no roots and that the damaged entry is kept aside with the same kind and, for
 * a non-empty regular file, the same bytes.
 */
#include "library/library.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "peers_testutil.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/temp_dir_testutil.h"
#include "library/game_paths.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;

using bv::testutil::TempDir;

using lumaret::test::read_file;
using lumaret::test::write_file;

// Builds a JSON string by hand with no escaping, so it is used only on the plain temporary paths
// of these tests.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Returns a copy, so the lock is released before the test compares the roots.
Roots roots_of(Library& library) {
  MutexLock lock(library.roots_mutex);
  return library.roots;
}

TEST(Simulator, WireValuesAreExact) {
  EXPECT_EQ(wire_value(Simulator::bv), "BV");
  EXPECT_EQ(wire_value(Simulator::bv_evo), "BV_EVO");
  EXPECT_EQ(parse_simulator("BV"), Simulator::bv);
  EXPECT_EQ(parse_simulator("BV_EVO"), Simulator::bv_evo);
  // Parsing is exact: a change of letter case, a shortened name, a trailing space or newline, and
  // the empty text all fail.
  for (std::string_view other : {"bv", "bv_evo", "EVO", "BV ", "", "BV_EVO\n"}) {
    EXPECT_EQ(parse_simulator(other), std::nullopt) << other;
  }
}

TEST(GameFoldersFile, Parses) {
  // Whitespace around the object is accepted, and the order of the keys in the text does not
  // matter once they are in the map.
  auto both = parse_game_folders(" {\"BV_EVO\":\"/e\",\n\"BV\":\"/b\"}\n");
  ASSERT_TRUE(both) << both.error().text;
  EXPECT_EQ(*both, (Roots{{Simulator::bv, "/b"}, {Simulator::bv_evo, "/e"}}));

  // A repeated key is not an error: the later value replaces the earlier one.
  auto repeated = parse_game_folders(R"({"BV":"/first","BV":"/second"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at(Simulator::bv), "/second");

  auto empty = parse_game_folders("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(GameFoldersFile, RefusesWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is where the reader stopped: in the first case, column 5 is the closing quote of
  // "bv", and in the second, column 6 is the closing quote of "EVO".
  const Case cases[] = {
      {R"({"bv":"/b"})", "unknown variant `bv`, expected `BV` or `BV_EVO` at line 1 column 5"},
      {R"({"EVO":"/b"})", "unknown variant `EVO`, expected `BV` or `BV_EVO` at line 1 column 6"},
      {R"({"BV":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"BV":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"BV":"/b"} x)", "trailing characters at line 1 column 13"},
      {R"({"BV":"/b",})", "trailing comma at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"BV\":\"/b\"", "EOF while parsing an object at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto r = parse_game_folders(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  // Text that is valid JSON but not an object fails with the reader's map message; only that part
  // of the text is checked.
  for (std::string text : {"[]", "\"BV\"", "null"}) {
    auto r = parse_game_folders(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text.find("expected a map"), std::string::npos) << r.error().text;
  }
}

TEST(GameFolder, CheckAcceptsOnlyTheCanonicalForm) {
  TempDir tmp;
  const fs::path game = tmp.path() / "Steam" / "bv";
  fs::create_directories(game);
  fs::create_directory_symlink(game, tmp.path() / "link");
  write_file(tmp.path() / "file", "x");

  // These spellings all reach the folder without a link or a ".." piece, and each passes the
  // check.
  for (const std::string& ok :
       {game.string(), game.string() + "/", tmp.path().string() + "/Steam//bv",
        tmp.path().string() + "/./Steam/bv"}) {
    EXPECT_TRUE(check_game_folder(ok)) << ok;
  }
  // Every one of these is refused with the same kFolderMovedText, whether the folder is gone, is a
  // file, is reached through a link or "..", is spelled in another letter case, or is given
  // relative.
  const std::string moved[] = {
      (tmp.path() / "link").string(),  // reached through a link
      (tmp.path() / "Steam/../Steam/bv").string(),
      (tmp.path() / "steam" / "bv").string(),  // letter case changed
      (tmp.path() / "gone").string(),
      (tmp.path() / "file").string(),
      "Steam/bv",  // relative
      "",
  };
  for (const std::string& path : moved) {
    auto r = check_game_folder(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text, kFolderMovedText) << path;
  }
  // Relative to the working folder it exists, but it is not its own canonical form.
  fs::path old = fs::current_path();
  // The working folder is process-wide, so it is changed only around the one call and restored at
  // once.
  fs::current_path(tmp.path());
  auto relative = check_game_folder("Steam/bv");
  fs::current_path(old);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, kFolderMovedText);
}

TEST(LibraryCreate, MissingFileGivesNoRootsAndWritesNothing) {
  TempDir tmp;
  // Both a folder without the file and a folder that does not exist give an empty library; the
  // check after the loop shows that create does not make the folder.
  for (const fs::path& dir : {tmp.path(), tmp.path() / "not-yet-created"}) {
    auto lib = Library::create(dir);
    ASSERT_TRUE(lib) << lib.error().text;
    // roots_mutex is taken before jobs_mutex, the order the header requires whenever both are
    // held.
    MutexLock roots_lock((*lib)->roots_mutex);
    MutexLock jobs_lock((*lib)->jobs_mutex);
    EXPECT_TRUE((*lib)->roots.empty());
    EXPECT_TRUE((*lib)->jobs.empty());
    EXPECT_EQ((*lib)->config_path, dir / "game-folders.json");
    EXPECT_FALSE(fs::exists((*lib)->config_path));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "not-yet-created"));
}

TEST(LibraryCreate, ADamagedFileIsMovedAsideAndTheLibraryStartsWithoutIt) {
  // The file only remembers what detection or the user can give again: no form of damage may
  // keep the program from starting. Each form is kept aside, byte for byte (a link as a link).
  TempDir tmp;
  // Each entry makes one kind of damage at the file's name: bad text in a regular file, a file too
  // large, a link to a device, a link to itself, a named pipe, or a folder with something inside.
  const std::pair<const char*, std::function<void(const fs::path&)>> forms[] = {
      {"empty", [](const fs::path& p) { write_file(p, ""); }},
      {"NUL bytes", [](const fs::path& p) { write_file(p, std::string(16, '\0')); }},
      {"byte order mark",
       [](const fs::path& p) { write_file(p, "\xEF\xBB\xBF{\"BV\":\"/games/bv\"}"); }},
      {"truncated", [](const fs::path& p) { write_file(p, "{\"BV\":"); }},
      {"lower-case key", [](const fs::path& p) { write_file(p, "{\"bv_evo\":\"/x\"}"); }},
      {"over 1 MiB",
       [](const fs::path& p) {
         // The file is kMaxGameFoldersBytes plus nine bytes (seven for the text before the letters
         // and two for the closing quote and brace), so it is a valid object that is only too
         // large.
         write_file(p, "{\"BV\":\"" + std::string(kMaxGameFoldersBytes, 'a') + "\"}");
       }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"loop of links", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
  };
  int n = 0;
  for (const auto& [form, make] : forms) {
    const fs::path dir = tmp.path() / std::to_string(n++);
    const fs::path file = dir / "game-folders.json";
    fs::create_directories(dir);
    make(file);
    // Kind and bytes are taken before create runs and without following a link, so the copy aside
    // can be compared with what was there; an empty file and every kind that is not a regular file
    // skip the byte comparison.
    const auto kind = fs::symlink_status(file).type();
    const std::string bytes = fs::is_regular_file(fs::symlink_status(file)) ? read_file(file) : "";
    auto lib = Library::create(dir);
    ASSERT_TRUE(lib) << form << ": " << lib.error().text;
    EXPECT_TRUE(roots_of(**lib).empty()) << form;
    // symlink_status is used so a link left behind, even a broken one, would still count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << form;
    const fs::path aside = dir / "game-folders.json.damaged";
    EXPECT_EQ(fs::symlink_status(aside).type(), kind) << form;
    if (!bytes.empty()) {
      EXPECT_EQ(read_file(aside), bytes) << form;
    }
  }
}

TEST(LibraryCreate, DamagedAgainLaterKeepsEveryEarlierCopy) {
  // Whatever sits at the names of earlier copies (a copy, a folder) is left as it is: the newer
  // copy takes the next free number, and the start goes on.
  TempDir tmp;
  const fs::path file = tmp.path() / "game-folders.json";
  write_file(file, "{");
  ASSERT_TRUE(Library::create(tmp.path()));
  write_file(file, "[]");
  ASSERT_TRUE(Library::create(tmp.path()));
  // The first two creates moved their files to ".damaged" and ".damaged.2"; the folder made at
  // ".damaged.3" is left alone, so the third copy goes to ".damaged.4".
  fs::create_directories(tmp.path() / "game-folders.json.damaged.3" / "inner");
  write_file(file, "{\"BV\":");
  auto third = Library::create(tmp.path());
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(read_file(tmp.path() / "game-folders.json.damaged"), "{");
  EXPECT_EQ(read_file(tmp.path() / "game-folders.json.damaged.2"), "[]");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "game-folders.json.damaged.3" / "inner"));
  EXPECT_EQ(read_file(tmp.path() / "game-folders.json.damaged.4"), "{\"BV\":");
  EXPECT_FALSE(fs::exists(file));
  // A relative app-data folder is refused outright.
  EXPECT_FALSE(Library::create("relative/folder"));
}

TEST(LibraryCreate, WhatCannotBeReadOrMovedAsideNeverStopsTheStart) {
  // A copy that cannot be kept aside (every numbered name taken) stays where it is, unread.
  TempDir tmp;
  const fs::path full = tmp.path() / "full";
  fs::create_directories(full);
  write_file(full / "game-folders.json.damaged", "");
  // With ".damaged" and every numbered name from ".damaged.2" to ".damaged.1000" taken, the move
  // gives up, the file stays at its place unread, and the library starts with no roots.
  for (int n = 2; n <= 1000; ++n) {
    write_file(full / ("game-folders.json.damaged." + std::to_string(n)), "");
  }
  write_file(full / "game-folders.json", "{");
  auto lib = Library::create(full);
  ASSERT_TRUE(lib) << lib.error().text;
  EXPECT_TRUE(roots_of(**lib).empty());
  EXPECT_EQ(read_file(full / "game-folders.json"), "{");

  // A link that cannot be followed is the user's: it is left as it is, and the start goes on.
  write_file(tmp.path() / "plain-file", "not a folder");
  // Neither target can be followed: one passes through a regular file as if it were a folder, and
  // one is a single name of 300 bytes, longer than Linux allows for one name; the link itself is
  // left in place.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"through a file", "../plain-file/game-folders.json"},
      {"a name too long", std::string(300, 'n')},
  };
  for (const auto& [form, target] : links) {
    const fs::path dir = tmp.path() / form;
    fs::create_directories(dir);
    fs::create_symlink(target, dir / "game-folders.json");
    auto started = Library::create(dir);
    ASSERT_TRUE(started) << form << ": " << started.error().text;
    EXPECT_EQ(fs::read_symlink(dir / "game-folders.json"), target) << form;
  }

  // A file that is there and cannot be read stops the start, naming the file.
  if (::geteuid() != 0) {
    const fs::path locked = tmp.path() / "locked";
    write_file(locked / "game-folders.json", "{}");
    ASSERT_EQ(::chmod((locked / "game-folders.json").c_str(), 0), 0);
    auto refused = Library::create(locked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Could not read " + (locked / "game-folders.json").string() +
                                        ": Permission denied (os error 13)");
  }
}

TEST(LibraryCreate, AFileKeptBehindALinkIsReadAndWrittenThroughIt) {
  TempDir tmp;
  const fs::path game = tmp.path() / "games" / "bv";
  fs::create_directories(game);
  const fs::path kept = tmp.path() / "settings" / "folders.json";
  write_file(kept, "{\"BV\":" + quoted(game) + "}");
  const fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  fs::create_symlink("../settings/folders.json", app / "game-folders.json");
  auto lib = Library::create(app);
  ASSERT_TRUE(lib) << lib.error().text;
  EXPECT_EQ(roots_of(**lib), (Roots{{Simulator::bv, game}}));

  const fs::path other = tmp.path() / "games" / "other";
  ASSERT_TRUE(store_game_folders(**lib, other));
  EXPECT_TRUE(fs::is_symlink(app / "game-folders.json"));
  EXPECT_EQ(read_file(kept), "{\"BV\":" + quoted(other) + "}");

  // A link to a damaged file is moved aside as the link; the file it leads to is the user's.
  write_file(kept, "{");
  // Creating again with a damaged target renames only the link; the file it points to keeps its
  // bytes.
  ASSERT_TRUE(Library::create(app));
  EXPECT_TRUE(fs::is_symlink(app / "game-folders.json.damaged"));
  EXPECT_EQ(read_file(kept), "{");
}

TEST(LibraryCreate, KeepsOnlyACanonicalFirstSimulatorRoot) {
  TempDir tmp;
  const fs::path game = tmp.path() / "games" / "bv";
  const fs::path evo = tmp.path() / "BVE" / "mods";
  fs::create_directories(game);
  fs::create_directories(evo);
  fs::create_directory_symlink(game, tmp.path() / "link");

  write_file(tmp.path() / "a" / "game-folders.json",
             "{\"BV\":" + quoted(game) + ",\"BV_EVO\":" + quoted(evo) + "}");
  auto kept = Library::create(tmp.path() / "a");
  ASSERT_TRUE(kept) << kept.error().text;
  // Both roots were stored, but only the first simulator's survives, since a stored BV_EVO is
  // always dropped.
  EXPECT_EQ(roots_of(**kept), (Roots{{Simulator::bv, game}}));

  // Each of these fails check_game_folder (one is reached through a link, one differs from the
  // real folder only in letter case, one does not exist), so the root is dropped without an error.
  for (const fs::path& stale :
       {tmp.path() / "link", tmp.path() / "games" / "BV", tmp.path() / "games" / "missing"}) {
    write_file(tmp.path() / "b" / "game-folders.json", "{\"BV\":" + quoted(stale) + "}");
    auto dropped = Library::create(tmp.path() / "b");
    ASSERT_TRUE(dropped) << dropped.error().text;
    EXPECT_TRUE(roots_of(**dropped).empty()) << stale;
  }

  // A file holding only BV_EVO leaves no roots even though that folder exists, because the second
  // simulator's folder comes from detection alone.
  write_file(tmp.path() / "c" / "game-folders.json", "{\"BV_EVO\":" + quoted(evo) + "}");
  auto evo_only = Library::create(tmp.path() / "c");
  ASSERT_TRUE(evo_only);
  EXPECT_TRUE(roots_of(**evo_only).empty());
}

TEST(LibraryBusy, OnlyARunningJobCounts) {
  // Built directly, so no file is read and the path need not exist.
  Library lib("/nowhere/game-folders.json", {});
  EXPECT_FALSE(lib.is_busy());
  // The lock is released before each is_busy call, which takes jobs_mutex itself.
  MutexLock lock(lib.jobs_mutex);
  LibraryJob done;
  done.mod_id = "a";
  // A complete job whose running flag was left false does not make the library busy.
  done.phase = JobPhase::complete;
  lib.jobs[{Simulator::bv, "a"}] = done;
  lock.unlock();
  EXPECT_FALSE(lib.is_busy());
  lock.lock();
  LibraryJob running;
  running.simulator = Simulator::bv_evo;
  running.mod_id = "b";
  running.phase = JobPhase::downloading;
  // Only this job has running set, and is_busy turns true once it is added.
  running.running = true;
  lib.jobs[{Simulator::bv_evo, "b"}] = running;
  lock.unlock();
  EXPECT_TRUE(lib.is_busy());
}

}  // namespace
}  // namespace bv::library
