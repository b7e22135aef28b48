#include "lumaret/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

namespace lumaret {
namespace {
namespace fs = std::filesystem;

TEST(ModId, Rule) {
  EXPECT_TRUE(is_valid_mod_id("a"));
  EXPECT_TRUE(is_valid_mod_id("Mod_A-9"));
  EXPECT_TRUE(is_valid_mod_id(std::string(128, 'x')));
  for (std::string bad : {std::string(), std::string(129, 'x'), std::string("x y"),
                          std::string("a.b"), std::string("a/b"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(is_valid_mod_id(bad)) << bad;
  }
  auto r = check_mod_id("x y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BadManifest);
  EXPECT_EQ(r.error().text(), "invalid manifest: bad mod id x y");
}

TEST(RelativePath, Rules) {
  const std::string max_path = std::string(255, 'a') + "/" + std::string(256, 'b');  // 512 bytes
  const std::string too_long = max_path + "c";
  struct Case {
    std::string path;
    const char* failure;  // nullptr: passes
  };
  const char* kRel = "not a relative / path";
  const char* kComp = "invalid path component";
  const Case cases[] = {
      {"mods/a.txt", nullptr},
      {max_path, nullptr},
      {"", kRel},
      {too_long, kRel},
      {"/a", kRel},
      {"a\\b", kRel},
      {"a/", kComp},
      {"a//b", kComp},
      {"./a", kComp},
      {"a/../b", kComp},
      {"..", kComp},
      // Reserved device names: the stem up to the first dot, trailing white space dropped,
      // upper-cased with full mappings.
      {"CON", kComp},
      {"x/con.txt", kComp},
      {"Con .txt", kComp},
      {"CON\u3000.txt", kComp},  // ideographic space is White_Space
      {"aux.tar.gz", kComp},
      {"conin$", kComp},
      {"con\u0131n$", kComp},  // dotless i upper-cases to I
      {"CLOCK$.log", kComp},
      {"com1", kComp},
      {"LPT9.txt", kComp},
      {"com\u00B9", kComp},
      {"lpt\u00B3.x", kComp},
      {"COM0", kComp},
      {"lpt0.dat", kComp},
      {"COM10", nullptr},
      {"COM", nullptr},
      {"console", nullptr},
      {"CONOUT$x", nullptr},
      {"nul_1", nullptr},
      {".con", nullptr},  // empty stem
      // Short-name tails.
      {"PROGRA~1", kComp},
      {"a~b", nullptr},
      {"a~", nullptr},
      {"x~b~1", nullptr},
      // Trailing space or dot; forbidden characters.
      {"a /b", kComp},
      {"a./b", kComp},
      {"a\tb", kComp},
      {"a\x7f", kComp},
      {"a\u0085b", kComp},
      {"a\u009fb", kComp},
      {"a<b", kComp},
      {"a>b", kComp},
      {"c:x", kComp},
      {"a\"b", kComp},
      {"a|b", kComp},
      {"a?b", kComp},
      {"a*b", kComp},
      {"a\u00A0b", nullptr},
      {"\u00E9t\u00E9/\u65E5\u672C.txt", nullptr},
  };
  for (const Case& c : cases) {
    auto r = check_relative_path(c.path);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), ErrorKind::BadManifest);
      EXPECT_EQ(r.error().detail(), std::string(c.failure) + ": " + c.path);
    }
  }
}

TEST(RelativePath, PlainAsciiStemsMeetTheUnicodeRule) {
  // A component of ASCII alone has its stem tested without ICU; the same stem followed by a
  // non-ASCII extension goes through the general rule. Both must agree.
  for (const char* stem : {"CON",     "con ",     "Con  ",  "nul",     "AUX",    "prn",   "com1",
                           "COM9",    "lpt0",     "conin$", "CONOUT$", "clock$", "com10", "COM",
                           "console", "CONOUT$x", "a",      " con",    "LPT",    "lpt1 "}) {
    const bool ascii = check_relative_path(std::string(stem) + ".txt").has_value();
    const bool unicode = check_relative_path(std::string(stem) + ".t\u00E9").has_value();
    EXPECT_EQ(ascii, unicode) << stem;
  }
}

TEST(FoldedForm, ViewIsThePathWhenFoldingChangesNothing) {
  struct Case {
    const char* path;
    bool unchanged;  // plain lower-case ASCII: the view is of the path itself
  };
  const Case cases[] = {
      {"content/cars/a.bin", true},
      {"~1/[]_-.9", true},
      {"", true},
      {"Content/Cars/A.BIN", false},
      {"x/\u00C9t\u00E9", false},
      {"\u00E9", false},
      {"a\xFF", false},
  };
  for (const Case& c : cases) {
    std::string buffer;
    const std::string_view view = fold_path_view(c.path, buffer);
    EXPECT_EQ(view, fold_path(c.path)) << c.path;
    EXPECT_EQ(view.data() == c.path, c.unchanged) << c.path;
  }
}

bool allow_all(std::string_view) { return true; }

TEST(GamePath, EngineFolderIsNeverAllowed) {
  const GameProfile anything{&allow_all, {}};
  for (const GameProfile* p : {&BV_PROFILE, &EVO_PROFILE, &EVO_SAVED_GAMES_PROFILE, &anything}) {
    for (const char* path : {".lumaret", ".LUMARET/x", ".lumaret/mods/a.json"}) {
      auto r = check_game_path(*p, path);
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().text(),
                std::string("invalid manifest: path not allowed for this game: ") + path);
    }
  }
  EXPECT_TRUE(check_game_path(anything, ".lumaretx/a"));
  // The relative-path rule comes first and keeps its own text.
  EXPECT_EQ(check_game_path(BV_PROFILE, "content//x").error().detail(),
            "invalid path component: content//x");
  auto folded = check_game_path_folded(BV_PROFILE, "Content/\u00C9T\u00C9");
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, "content/\u00E9t\u00E9");
}

TEST(FoldedForm, FullLowerCasingInTheRootLocale) {
  // Whatever the process (and ICU default) locale is, folding must not change: a Turkish
  // default would map "I" to dotless i.
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  struct Case {
    const char* in;
    const char* folded;
  };
  const Case cases[] = {
      {"Content/Cars/A.BIN", "content/cars/a.bin"},
      {"DIR/I", "dir/i"},
      {"\u0130", "i\u0307"},                                     // full mapping: one becomes two
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},                          // not final
      {"\u039F\u03A3/x", "\u03BF\u03C2/x"},                      // final before "/"
      {"\xFF"
       "A",
       "\uFFFD"
       "a"},  // ill-formed byte
  };
  for (const Case& c : cases) EXPECT_EQ(fold_path(c.in), c.folded) << c.in;
  EXPECT_EQ(upper_case("i"), "I");
  EXPECT_EQ(upper_case("stra\u00DFe"), "STRASSE");
  uloc_setDefault("en_US", &status);
}

TEST(FoldedForm, LiesUnder) {
  EXPECT_TRUE(lies_under("content/cars/x/y.bin", "content/cars"));
  EXPECT_TRUE(lies_under("content/cars", "content/cars"));
  EXPECT_FALSE(lies_under("content/carsx/y.bin", "content/cars"));
  EXPECT_FALSE(lies_under("content", "content/cars"));
}

// A game folder in a private temporary folder, removed at the end.
class GameFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumaret-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "game";
    fs::create_directories(root_ / "content" / "cars");
    std::ofstream(root_ / "content" / "file.txt") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  fs::path root_;
};

void expect_link_error(const IoResult<fs::path>& r, const std::string& path) {
  ASSERT_FALSE(r) << path;
  EXPECT_EQ(r.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(r.error().text(), path + " passes through a link inside the game folder");
}

TEST_F(GameFolder, ResolveReturnsTheJoinedPath) {
  EXPECT_EQ(join_game_path(root_, "content/cars/a.bin"), root_ / "content" / "cars" / "a.bin");
  auto existing = resolve_game_path(root_, "content/cars");
  ASSERT_TRUE(existing) << existing.error().text();
  EXPECT_EQ(*existing, root_ / "content" / "cars");
  // A missing deeper part ends the walk; a part below a plain file counts as missing.
  auto missing = resolve_game_path(root_, "content/new/dir/a.bin");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, root_ / "content" / "new" / "dir" / "a.bin");
  auto below_file = resolve_game_path(root_, "content/file.txt/x");
  ASSERT_TRUE(below_file) << below_file.error().text();
}

TEST_F(GameFolder, ResolveRefusesLinks) {
  // A link on the way is refused even when it points inside the game folder.
  fs::create_directory_symlink(root_ / "content" / "cars", root_ / "content" / "inside");
  expect_link_error(resolve_game_path(root_, "content/inside/a.bin"), "content/inside/a.bin");
  expect_link_error(resolve_game_path(root_, "content/inside"), "content/inside");
  // A dangling link as the last existing part.
  fs::create_symlink(base_ / "nowhere", root_ / "content" / "dangling");
  expect_link_error(resolve_game_path(root_, "content/dangling"), "content/dangling");
  expect_link_error(resolve_game_path(root_, "content/dangling/x"), "content/dangling/x");
  // A file link.
  fs::create_symlink(root_ / "content" / "file.txt", root_ / "content" / "f.lnk");
  expect_link_error(resolve_game_path(root_, "content/f.lnk"), "content/f.lnk");
}

// A resolver remembers what its walks found: below a folder found missing it answers without
// looking (a link put there since is the next step's to find), and a folder that the step made
// and told it about is walked from there, links below it refused as always.
TEST_F(GameFolder, ResolverRemembersMissingFoldersUntilTheyAreMade) {
  GamePathResolver resolver(root_);
  bool exists = true;
  auto first = resolver.resolve("content/new/a.bin", &exists);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(exists);
  fs::create_directory_symlink(root_ / "content" / "cars", root_ / "content" / "new");
  exists = true;
  auto again = resolver.resolve("content/new/b.bin", &exists);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, root_ / "content" / "new" / "b.bin");
  EXPECT_FALSE(exists);
  expect_link_error(GamePathResolver(root_).resolve("content/new/b.bin"), "content/new/b.bin");

  fs::remove(root_ / "content" / "new");
  fs::create_directories(root_ / "content" / "new");
  std::ofstream(root_ / "content" / "new" / "b.bin") << "b";
  fs::create_directory_symlink(root_ / "content" / "cars", root_ / "content" / "new" / "deep");
  resolver.add_folder("content/new");
  auto made = resolver.resolve("content/new/b.bin", &exists);
  ASSERT_TRUE(made);
  EXPECT_TRUE(exists);
  expect_link_error(resolver.resolve("content/new/deep/c.bin"), "content/new/deep/c.bin");
}

TEST_F(GameFolder, RootReachedThroughALinkIsAccepted) {
  fs::create_directory_symlink(root_, base_ / "via-link");
  auto r = resolve_game_path(base_ / "via-link", "content/cars/a.bin");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, base_ / "via-link" / "content" / "cars" / "a.bin");
  auto canonical = canonical_path(base_ / "via-link");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, canonical_path(root_).value());
  EXPECT_EQ(canonical_path(base_ / "missing").error().kind(), IoKind::NotFound);
}

TEST_F(GameFolder, ResolvePassesOnOtherFailures) {
  // A component longer than the file system allows: neither missing nor a link.
  const std::string path = "content/" + std::string(300, 'n') + "/a.bin";
  auto r = resolve_game_path(root_, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENAMETOOLONG);
}

TEST_F(GameFolder, OpenJobDir) {
  auto fresh = open_job_dir(root_, "mod-a");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, root_ / ".lumaret" / "jobs" / "mod-a");
  EXPECT_FALSE(fs::exists(*fresh));  // not created

  fs::create_directories(*fresh / "dl" / "deep");
  std::ofstream(*fresh / "job.json") << "{}";
  EXPECT_TRUE(open_job_dir(root_, "mod-a"));
  fs::create_symlink(root_ / "content" / "file.txt", *fresh / "dl" / "deep" / "x.part");
  auto linked = open_job_dir(root_, "mod-a");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(linked.error().text(), "link in sync job directory");
  EXPECT_TRUE(check_job_dir_links(root_ / "missing"));
  EXPECT_TRUE(check_job_dir_links(root_ / "content" / "file.txt" / "job"));
  auto is_file = check_job_dir_links(root_ / "content" / "file.txt");
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().kind(), IoKind::NotADirectory);
}

TEST_F(GameFolder, OpenJobDirRefusesALinkedEngineFolder) {
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / ".lumaret");
  auto r = open_job_dir(root_, "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ".lumaret/mods/m.json passes through a link inside the game folder");
}

TEST_F(GameFolder, RemoveFileIfPresent) {
  EXPECT_TRUE(remove_file_if_present(root_ / "content" / "nothing"));
  fs::path ro = root_ / "content" / "ro.txt";
  std::ofstream(ro) << "x";
  fs::permissions(ro, fs::perms::owner_read);
  EXPECT_TRUE(remove_file_if_present(ro));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ro)));
  // A link is removed itself; its target stays.
  fs::path link = root_ / "content" / "l";
  fs::create_symlink(root_ / "content" / "file.txt", link);
  EXPECT_TRUE(remove_file_if_present(link));
  EXPECT_TRUE(fs::exists(root_ / "content" / "file.txt"));
  auto dir = remove_file_if_present(root_ / "content" / "cars");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), IoKind::IsADirectory);
}

}  // namespace
}  // namespace lumaret
