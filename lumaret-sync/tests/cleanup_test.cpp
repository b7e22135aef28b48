/*
 * Tests for the livery clean-up, the pruning of emptied folders and the removal of job folders,
 * each run in its own temporary folder. They check what stays on disk and which failures come back
 * as errors. Links inside the game folder are refused or left alone, never followed.
 */
#include "lumaret/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using lumaret::test::TempDir;
using lumaret::test::write_file;

// A name counts as a texture only when the text after its last dot is texture or texturemips, in
// any case, and something comes before that dot. So ".texture" is refused while "..texture"
// counts.
TEST(TextureName, ExtensionAfterTheLastDot) {
  struct Case {
    const char* name;
    bool texture;
  };
  for (const Case c :
       {Case{"skin.texture", true}, Case{"skin.TEXTUREMIPS", true}, Case{"a.b.TEXTURE", true},
        Case{".texture", false}, Case{"a.texture.bak", false}, Case{"texture", false},
        Case{"a.textures", false}, Case{"..texture", true}}) {
    EXPECT_EQ(is_texture_name(c.name), c.texture) << c.name;
  }
}

// Only texture-named files directly in the folder go. A folder named x.texture and the file inside
// sub stay.
TEST(CleanLiveryFolder, DeletesOnlyTextureFilesDirectlyInside) {
  TempDir dir;
  const auto livery = dir.path() / "ExternalLiveries/Team A";
  for (const char* f :
       {"skin.texture", "skin.TEXTUREMIPS", "a.b.TEXTURE", ".texture", "a.texture.bak",
        "external_livery.json", "side.png", "top.png", "sub/deep.texture"}) {
    write_file(livery / f, "x");
  }
  stdfs::create_directories(livery / "x.texture");

  ASSERT_TRUE(clean_livery_folder(dir.path(), "ExternalLiveries/Team A").has_value());
  std::vector<std::string> left;
  // filename() becomes a std::string, so the list compares by name alone.
  for (const auto& e : stdfs::directory_iterator(livery)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".texture", "a.texture.bak", "external_livery.json",
                                            "side.png", "sub", "top.png", "x.texture"}));
  EXPECT_TRUE(stdfs::exists(livery / "sub/deep.texture"));
}

// A link named like a texture makes the whole clean-up fail with the link text. The link and the
// file it points to both survive.
TEST(CleanLiveryFolder, LinkWithATextureNameIsRefusedNotFollowed) {
  TempDir dir;
  write_file(dir.path() / "outside.texture", "keep");
  stdfs::create_directories(dir.path() / "ExternalLiveries/L");
  stdfs::create_symlink(dir.path() / "outside.texture",
                        dir.path() / "ExternalLiveries/L/a.texture");
  auto r = clean_livery_folder(dir.path(), "ExternalLiveries/L");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "ExternalLiveries/L/a.texture passes through a link inside the game folder");
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "ExternalLiveries/L/a.texture"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "outside.texture"));
}

// A missing folder is success and is not created. A livery folder that is itself a link fails as
// Io and leaves the linked-to files alone.
TEST(CleanLiveryFolder, MissingFolderSucceedsAndALinkedFolderIsRefused) {
  TempDir dir;
  EXPECT_TRUE(clean_livery_folder(dir.path(), "ExternalLiveries/None").has_value());
  EXPECT_FALSE(stdfs::exists(dir.path() / "ExternalLiveries"));

  write_file(dir.path() / "real/skin.texture", "x");
  stdfs::create_directories(dir.path() / "ExternalLiveries");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "ExternalLiveries/L");
  auto r = clean_livery_folder(dir.path(), "ExternalLiveries/L");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(stdfs::exists(dir.path() / "real/skin.texture"));
}

// The file a.bin need not exist; only its parent folders matter. Pruning removes data and then
// mycar, which matches the root after folding. It stops there, so cars stays.
TEST(PruneEmptyParents, RemovesEmptiedFoldersUpToTheRootAndNeverAbove) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "content/cars/mycar/data");
  const std::vector<std::string> roots = {"Content/Cars/MyCar"};  // folded comparison
  prune_empty_parents(dir.path(), "content/cars/mycar/data/a.bin", roots);
  EXPECT_FALSE(stdfs::exists(dir.path() / "content/cars/mycar"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "content/cars"));
}

// mycar still holds keep.bin, so only data goes. With no roots nothing is pruned.
TEST(PruneEmptyParents, StopsAtNonEmptyFoldersLinksAndWithoutRoots) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "content/cars/mycar/data");
  write_file(dir.path() / "content/cars/mycar/keep.bin", "k");
  const std::vector<std::string> roots = {"content/cars/mycar"};
  prune_empty_parents(dir.path(), "content/cars/mycar/data/a.bin", roots);
  EXPECT_FALSE(stdfs::exists(dir.path() / "content/cars/mycar/data"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "content/cars/mycar/keep.bin"));

  stdfs::create_directories(dir.path() / "content/cars/other/data");
  prune_empty_parents(dir.path(), "content/cars/other/data/a.bin", {});
  EXPECT_TRUE(stdfs::exists(dir.path() / "content/cars/other/data"));

  // A link on the way up stops the pruning and is left in place.
  stdfs::create_directories(dir.path() / "target/empty");
  stdfs::create_directory_symlink(dir.path() / "target", dir.path() / "content/cars/mycar/ln");
  // The link ln stops the walk upward, and the target's empty folder is not removed through it.
  prune_empty_parents(dir.path(), "content/cars/mycar/ln/empty/a.bin", roots);
  EXPECT_TRUE(stdfs::exists(dir.path() / "target/empty"));
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "content/cars/mycar/ln"));
}

// A second call on a folder already gone succeeds as well, so the removal can be repeated.
TEST(RemoveDirTree, GoneFolderIsSuccess) {
  TempDir dir;
  write_file(dir.path() / "job/stage/0", "s");
  EXPECT_TRUE(remove_dir_tree(dir.path() / "job").has_value());
  EXPECT_FALSE(stdfs::exists(dir.path() / "job"));
  EXPECT_TRUE(remove_dir_tree(dir.path() / "job").has_value());
}

}  // namespace
}  // namespace lumaret
