/*
 * Tests the read-only path checks on a temporary game folder. They cover relative paths refused
 * before any disk access, links found at any depth (dangling links and non-UTF-8 names included),
 * record paths checked for links and for the game's path rule, and locate_mod_state's choice among
 * a simulator's target folders. write_state writes records with the engine's own writer, so the
 * checks see the layout an install leaves.
 */
#include "library/game_paths.h"

#include <gtest/gtest.h>

#include "peers_testutil.h"

#include <fstream>

#include "base/temp_dir_testutil.h"
#include "lumaret/records.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;
using bv::testutil::TempDir;

using lumaret::test::write_file;

// Turns a result into "ok" or its error text, so a failing EXPECT_EQ prints the message.
std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().text; }

// A state record as the engine writes it, naming `paths` (each of 1 byte).
void write_state(const fs::path& root, const std::string& id, std::vector<std::string> paths) {
  lumaret::State state;
  state.file_id = "f-" + id;
  state.release_id = "r-" + id;
  state.version = "1";
  for (const std::string& p : paths) {
    // Each recorded file is 1 byte with a 64-character sha256 field, matching the "x" written
    // beside it.
    state.files.push_back({p, 1, std::string(64, 'a'), 0});
    write_file(root / p, "x");
  }
  ASSERT_TRUE(lumaret::write_json_atomic(lumaret::state_path(root, id), state));
}

TEST(CheckNoLinks, RefusesBadPathsBeforeTouchingTheDisk) {
  // Each string breaks one rule: an empty piece (first four), a "." or ".." piece, ":", or "\".
  // The root does not exist, which shows the refusal comes before any disk access.
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/..", "a:b", "a\\b", "..", "a/./b"}) {
    EXPECT_EQ(error_of(check_no_links("/nonexistent-root", bad)), kInvalidRelativePathText) << bad;
  }
  // The length-taking constructor is needed to get a NUL inside the path.
  EXPECT_EQ(error_of(check_no_links("/nonexistent-root", std::string("a\0b", 3))),
            kInvalidRelativePathText);
}

TEST(CheckNoLinks, FindsALinkAtAnyPieceAndNamesTheWholePath) {
  TempDir tmp;
  const fs::path root = tmp / "game";
  fs::create_directories(root / "real/b");
  write_file(root / "file", "x");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_symlink(root / "nowhere", root / "real/b/dangling");

  // "link" is the first piece; the path below it exists through the link, yet the message names
  // the whole path.
  EXPECT_EQ(error_of(check_no_links(root, "link/b/c")),
            "Links and junctions are not supported: link/b/c");
  // A dangling link is refused as well, since the prefixes are examined without following them.
  EXPECT_EQ(error_of(check_no_links(root, "real/b/dangling")),
            "Links and junctions are not supported: real/b/dangling");
  // "c" does not exist, so the check ends there with success.
  EXPECT_EQ(error_of(check_no_links(root, "real/b/c/d")), "ok");  // stops where nothing exists
  EXPECT_EQ(error_of(check_no_links(root, "missing/link")), "ok");
  EXPECT_EQ(error_of(check_no_links(root, "file/below")), "ok");
  // The root itself is not examined.
  EXPECT_EQ(error_of(check_no_links(tmp / "alias", "real")), "ok");

  // The tree walk reaches the dangling link two levels below the starting directory.
  EXPECT_EQ(error_of(check_no_links_tree(root, "real")),
            "Links and junctions are not supported: real/b/dangling");
  EXPECT_EQ(error_of(check_no_links_tree(root, "file")), "ok");
  fs::remove(root / "real/b/dangling");
  EXPECT_EQ(error_of(check_no_links_tree(root, "real")), "ok");

  // A link whose name is not UTF-8 is still found.
  fs::create_symlink(root, root / "real/b/\xff");
  // The raw byte 0xFF is examined on disk; in the message it shows as the replacement character,
  // bytes EF BF BD.
  EXPECT_EQ(error_of(check_no_links_tree(root, "real")),
            "Links and junctions are not supported: real/b/\xEF\xBF\xBD");
  fs::remove(root / "real/b/\xff");
  write_file(root / "real/b/x:y", "");
  // A listed name containing ":" fails piece validation during the walk.
  EXPECT_EQ(error_of(check_no_links_tree(root, "real")), kInvalidRelativePathText);
}

TEST(CheckInstalledPaths, RecordsNameOnlyAllowedPathsWithoutLinks) {
  TempDir tmp;
  const fs::path root = tmp / "game";
  write_state(root, "m", {"content/Cars/A.txt"});
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "m")), "ok");
  // The same content path is allowed for the first simulator and refused by the second simulator's
  // rule.
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::evo_allows, "m")), kPathNotAllowedText);
  // Missing records pass.
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "other")), "ok");
  // The bad id is caught by the engine's status query, whose text is passed through.
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "bad.id")),
            "invalid manifest: bad mod id bad.id");

  // A recorded path is checked for links as recorded.
  fs::create_directory_symlink(root / "content/Cars", root / "content/link");
  write_state(root, "n", {});
  {
    // A hand-written record naming a path that goes through the link made above.
    std::string text =
        "{\"fileId\":\"f\",\"releaseId\":\"r\",\"version\":\"1\",\"roots\":[],"
        "\"files\":[{\"path\":\"content/link/A.txt\",\"size\":1,\"sha256\":\"" +
        std::string(64, 'a') + "\",\"mtime\":0}],\"displaced\":[]}";
    write_file(lumaret::state_path(root, "n"), text);
  }
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "n")),
            "Links and junctions are not supported: content/link/A.txt");
  fs::remove(lumaret::state_path(root, "n"));

  // Job manifests are read as plain JSON: a bad entry or bad JSON is refused here.
  const fs::path job = root / ".lumaret/jobs/j/job.json";
  // Job manifests are not parsed as typed records here, so an entry lacking "path" reaches the
  // library's own refusal.
  write_file(job, R"({"entries":[{"size":1}]})");
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "j")),
            kInvalidInstalledPathText);
  write_file(job, R"({"entries":[{"path":5}]})");
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "j")),
            kInvalidInstalledPathText);
  write_file(job, "not json");
  // A parse failure returns the JSON parser's text unchanged.
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "j")),
            "expected ident at line 1 column 2");
  fs::remove_all(root / ".lumaret/jobs/j");

  // Any link under .lumaret stops it.
  fs::create_directory_symlink(root / "content", root / ".lumaret/mods/elsewhere");
  // A link under ".lumaret/mods" stops even mod "m", whose own records are fine.
  EXPECT_EQ(error_of(check_installed_paths(root, &lumaret::bv_allows, "m")),
            "Links and junctions are not supported: .lumaret/mods/elsewhere");
}

TEST(LocateModState, FindsTheOneFolderWithState) {
  TempDir tmp;
  const fs::path saved = tmp / "BVE";
  const fs::path mods = saved / "mods";
  fs::create_directories(mods);

  // An empty mods folder gives no folder and no error.
  auto none = locate_mod_state(Simulator::bv_evo, mods, "m");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);

  // State written in the saved-games folder above mods is found there under the saved-games
  // profile.
  write_state(saved, "m", {"ExternalLiveries/x/external_livery.json"});
  auto above = locate_mod_state(Simulator::bv_evo, mods, "m");
  ASSERT_TRUE(above && *above);
  EXPECT_EQ((*above)->folder, saved);
  EXPECT_EQ((*above)->profile, &lumaret::EVO_SAVED_GAMES_PROFILE);

  write_state(mods, "m", {"a.kspkg"});
  // With state in both target folders, the mod is refused rather than resolved.
  EXPECT_EQ(locate_mod_state(Simulator::bv_evo, mods, "m").error().text, kStateInTwoFoldersText);

  // For the first simulator the same folder is searched under its own profile, and the parent is
  // not one of its targets.
  auto bv = locate_mod_state(Simulator::bv, mods, "m");
  ASSERT_TRUE(bv && *bv);
  EXPECT_EQ((*bv)->profile, &lumaret::BV_PROFILE);

  // A 129-character id, an empty id and one with a dot are all refused before any disk access.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b")}) {
    EXPECT_EQ(locate_mod_state(Simulator::bv, mods, bad).error().text, kInvalidModIdText);
  }
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(mods / ".lumaret/jobs");
  // The job folder is a link, so the check on ".lumaret/jobs/k/job.json" refuses it before the
  // engine reads anything.
  fs::create_symlink(tmp / "elsewhere", mods / ".lumaret/jobs/k");
  EXPECT_EQ(locate_mod_state(Simulator::bv, mods, "k").error().text,
            "Links and junctions are not supported: .lumaret/jobs/k/job.json");
  // A root that does not exist fails check_game_folder.
  EXPECT_EQ(locate_mod_state(Simulator::bv, tmp / "gone", "m").error().text, kFolderMovedText);
}

}  // namespace
}  // namespace bv::library
