#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace bv {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "bv-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put_dir(const fs::path& p) { fs::create_directories(p); }
  static void put(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST(AtomicTempPath, ReplacesTheExtensionWithJsonTmp) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/updater.json", "/a/updater.json.tmp"},
      {"/a/b.c.json", "/a/b.c.json.tmp"},
      {"/a/start-in-tray", "/a/start-in-tray.json.tmp"},
      {"/a/state.txt", "/a/state.json.tmp"},
  };
  for (auto [path, tmp] : cases) EXPECT_EQ(atomic_temp_path(path), fs::path(tmp)) << path;
}

TEST_F(FileTest, FilesOfOtherKindsSharingAStemUseTheirOwnTemporaryNames) {
  // A launcher entry and an icon of one name, in one folder: neither write may take the other's
  // temporary file, and neither leaves one behind.
  const fs::path entry = dir_ / "apps" / "brivano.desktop";
  const fs::path icon = dir_ / "apps" / "brivano.png";
  const AtomicWriteOptions options{.sync_parent = true, .json_temp_name = false};
  put_dir(entry.parent_path());
  put(dir_ / "apps" / "brivano.desktop.tmp", "left over");
  ASSERT_TRUE(write_file_atomic(entry, "[Desktop Entry]\n", options));
  ASSERT_TRUE(write_file_atomic(icon, "png bytes", options));
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\n");
  EXPECT_EQ(slurp(icon), "png bytes");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(entry.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"brivano.desktop", "brivano.png"}));
}

TEST_F(FileTest, CreatesParentFoldersAndReplacesOldContent) {
  const fs::path target = dir_ / ".lumaret" / "mods" / "m.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":1,\"long\":\"xxxxxxxx\"}"));
  EXPECT_EQ(slurp(target), "{\"v\":1,\"long\":\"xxxxxxxx\"}");
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":2}", {.sync_parent = true}));
  EXPECT_EQ(slurp(target), "{\"v\":2}");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST_F(FileTest, EmptiesAndReusesALeftOverTemporaryFile) {
  const fs::path target = dir_ / "updater.json";
  put(atomic_temp_path(target), std::string(10000, 'j'));
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST_F(FileTest, FailedRenameKeepsTheOldTargetAndRemovesTheTemporary) {
  // A non-empty folder at the target path cannot be replaced by a file.
  const fs::path target = dir_ / "job.json";
  fs::create_directories(target / "inner");
  auto r = write_file_atomic(target, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EISDIR);
  EXPECT_NE(r.error().text.find("(os error " + std::to_string(EISDIR) + ")"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST_F(FileTest, FailedWriteKeepsTheOldFileAndRemovesThePartialTemporary) {
  const fs::path target = dir_ / "commit.json";
  put(target, "old");
  // Make the write itself fail part-way: a file size limit turns the write into EFBIG.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EFBIG);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST_F(FileTest, RefusesALinkAtTheTemporaryName) {
  // A link planted at the temporary name must not redirect the write elsewhere.
  const fs::path target = dir_ / "state.json";
  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere, "untouched");
  fs::create_symlink(elsewhere, atomic_temp_path(target));
  auto r = write_file_atomic(target, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ELOOP);
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileTest, RefusesAPathWithoutParentFolder) {
  EXPECT_EQ(write_file_atomic("updater.json", "{}").error().text, "the path has no parent folder");
  EXPECT_FALSE(write_file_atomic("", "{}"));
}

TEST_F(FileTest, ReadsWholeFilesUpToTheCap) {
  const fs::path p = dir_ / "f.json";
  put(p, std::string(1000, 'a'));
  EXPECT_EQ(read_file_capped(p, 1000).value().size(), 1000u);
  auto over = read_file_capped(p, 999);
  EXPECT_EQ(over.error().text, "file is larger than 999 bytes");
  EXPECT_EQ(over.error().os_code, EFBIG);
  put(p, "");
  EXPECT_EQ(read_file_capped(p, 0).value(), "");

  EXPECT_EQ(read_file_capped(dir_ / "missing.json", 10).error().os_code, ENOENT);
  EXPECT_EQ(read_file_capped(dir_ / "missing.json", 10).error().code, ErrorCode::not_found);
  EXPECT_EQ(read_file_capped(dir_, 10).error().os_code, EISDIR);
}

TEST(OsError, NamesTheSystemMessageAndCode) {
  Error e = os_error(ENOENT);
  EXPECT_EQ(e.text, "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code, ENOENT);
  EXPECT_EQ(e.context("Could not read the game folders").os_code, ENOENT);
}

}  // namespace
}  // namespace bv
