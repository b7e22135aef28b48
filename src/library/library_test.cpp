#include "library/library.h"

#include <gtest/gtest.h>

#include "peers_testutil.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir_testutil.h"
#include "library/game_paths.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;

using bv::testutil::TempDir;

using lumaret::test::write_file;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

Roots roots_of(Library& library) {
  MutexLock lock(library.roots_mutex);
  return library.roots;
}

TEST(Simulator, WireValuesAreExact) {
  EXPECT_EQ(wire_value(Simulator::bv), "BV");
  EXPECT_EQ(wire_value(Simulator::bv_evo), "BV_EVO");
  EXPECT_EQ(parse_simulator("BV"), Simulator::bv);
  EXPECT_EQ(parse_simulator("BV_EVO"), Simulator::bv_evo);
  for (std::string_view other : {"bv", "bv_evo", "EVO", "BV ", "", "BV_EVO\n"}) {
    EXPECT_EQ(parse_simulator(other), std::nullopt) << other;
  }
}

TEST(GameFoldersFile, Parses) {
  auto both = parse_game_folders(" {\"BV_EVO\":\"/e\",\n\"BV\":\"/b\"}\n");
  ASSERT_TRUE(both) << both.error().text;
  EXPECT_EQ(*both, (Roots{{Simulator::bv, "/b"}, {Simulator::bv_evo, "/e"}}));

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

  for (const std::string& ok :
       {game.string(), game.string() + "/", tmp.path().string() + "/Steam//bv",
        tmp.path().string() + "/./Steam/bv"}) {
    EXPECT_TRUE(check_game_folder(ok)) << ok;
  }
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
  fs::current_path(tmp.path());
  auto relative = check_game_folder("Steam/bv");
  fs::current_path(old);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, kFolderMovedText);
}

TEST(LibraryCreate, MissingFileGivesNoRootsAndWritesNothing) {
  TempDir tmp;
  for (const fs::path& dir : {tmp.path(), tmp.path() / "not-yet-created"}) {
    auto lib = Library::create(dir);
    ASSERT_TRUE(lib) << lib.error().text;
    MutexLock roots_lock((*lib)->roots_mutex);
    MutexLock jobs_lock((*lib)->jobs_mutex);
    EXPECT_TRUE((*lib)->roots.empty());
    EXPECT_TRUE((*lib)->jobs.empty());
    EXPECT_EQ((*lib)->config_path, dir / "game-folders.json");
    EXPECT_FALSE(fs::exists((*lib)->config_path));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "not-yet-created"));
}

TEST(LibraryCreate, UnreadableOrMalformedFileFails) {
  TempDir tmp;
  write_file(tmp.path() / "bad" / "game-folders.json", "{\"BV\":");
  auto malformed = Library::create(tmp.path() / "bad");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text, "EOF while parsing a value at line 1 column 6");

  write_file(tmp.path() / "lower" / "game-folders.json", "{\"bv_evo\":\"/x\"}");
  auto lower = Library::create(tmp.path() / "lower");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text,
            "unknown variant `bv_evo`, expected `BV` or `BV_EVO` at line 1 column 9");

  fs::create_directories(tmp.path() / "dir" / "game-folders.json");
  auto unreadable = Library::create(tmp.path() / "dir");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "Is a directory (os error 21)");

  write_file(tmp.path() / "big" / "game-folders.json",
        "{\"BV\":\"" + std::string(kMaxGameFoldersBytes, 'a') + "\"}");
  EXPECT_FALSE(Library::create(tmp.path() / "big"));

  EXPECT_FALSE(Library::create("relative/folder"));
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
  EXPECT_EQ(roots_of(**kept), (Roots{{Simulator::bv, game}}));

  for (const fs::path& stale :
       {tmp.path() / "link", tmp.path() / "games" / "BV", tmp.path() / "games" / "missing"}) {
    write_file(tmp.path() / "b" / "game-folders.json", "{\"BV\":" + quoted(stale) + "}");
    auto dropped = Library::create(tmp.path() / "b");
    ASSERT_TRUE(dropped) << dropped.error().text;
    EXPECT_TRUE(roots_of(**dropped).empty()) << stale;
  }

  write_file(tmp.path() / "c" / "game-folders.json", "{\"BV_EVO\":" + quoted(evo) + "}");
  auto evo_only = Library::create(tmp.path() / "c");
  ASSERT_TRUE(evo_only);
  EXPECT_TRUE(roots_of(**evo_only).empty());
}

TEST(LibraryBusy, OnlyARunningJobCounts) {
  Library lib("/nowhere/game-folders.json", {});
  EXPECT_FALSE(lib.is_busy());
  MutexLock lock(lib.jobs_mutex);
  LibraryJob done;
  done.mod_id = "a";
  done.phase = JobPhase::complete;
  lib.jobs[{Simulator::bv, "a"}] = done;
  lock.unlock();
  EXPECT_FALSE(lib.is_busy());
  lock.lock();
  LibraryJob running;
  running.simulator = Simulator::bv_evo;
  running.mod_id = "b";
  running.phase = JobPhase::downloading;
  running.running = true;
  lib.jobs[{Simulator::bv_evo, "b"}] = running;
  lock.unlock();
  EXPECT_TRUE(lib.is_busy());
}

}  // namespace
}  // namespace bv::library
