#include "base/file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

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
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static void put(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(FileTest, FilesOfOneStemInOneFolderLeaveNoTemporaryFileBehind) {
  // A launcher entry and an icon of one name, in one folder, beside files planted at the names
  // that temporary files once had: none of those is opened, and no temporary file is left.
  const fs::path entry = dir_ / "apps" / "brivano.desktop";
  const fs::path icon = dir_ / "apps" / "brivano.png";
  put_dir(entry.parent_path());
  put(dir_ / "apps" / "brivano.desktop.tmp", "left over");
  put(atomic_temp_path(icon), "left over");
  ASSERT_TRUE(write_file_atomic(entry, "[Desktop Entry]\n", {.sync_parent = true}));
  ASSERT_TRUE(write_file_atomic(icon, "png bytes", {.sync_parent = true}));
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\n");
  EXPECT_EQ(slurp(icon), "png bytes");
  EXPECT_EQ(slurp(dir_ / "apps" / "brivano.desktop.tmp"), "left over");
  EXPECT_EQ(names_in(entry.parent_path()),
            (std::vector<std::string>{"brivano.desktop", "brivano.desktop.tmp", "brivano.json.tmp",
                                      "brivano.png"}));
}

TEST_F(FileTest, CreatesParentFoldersAndReplacesOldContent) {
  const fs::path target = dir_ / ".lumaret" / "mods" / "m.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":1,\"long\":\"xxxxxxxx\"}"));
  EXPECT_EQ(slurp(target), "{\"v\":1,\"long\":\"xxxxxxxx\"}");
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":2}", {.sync_parent = true}));
  EXPECT_EQ(slurp(target), "{\"v\":2}");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

TEST_F(FileTest, RefusesToReplaceATargetThatIsNotARegularFile) {
  // A folder or a pipe at the target stays as it is; a link there is replaced as a name, and what
  // it pointed to is untouched.
  const fs::path folder = dir_ / "job.json";
  fs::create_directories(folder / "inner");
  const fs::path pipe = dir_ / "game-folders.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& target : {folder, pipe}) {
    auto r = write_file_atomic(target, "{}");
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().text, target.string() + " is not a regular file");
  }
  EXPECT_TRUE(fs::is_directory(folder / "inner"));
  EXPECT_TRUE(fs::is_fifo(pipe));

  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere, "untouched");
  const fs::path link = dir_ / "updater.json";
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(write_file_atomic(link, "{}"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "{}");
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"elsewhere", "game-folders.json", "job.json",
                                                      "updater.json"}));
}

TEST_F(FileTest, FailedWriteKeepsTheOldFileAndRemovesThePartialTemporary) {
  const fs::path target = dir_ / "commit.json";
  put(target, "old");
  // Make the write itself fail part-way: a file size limit turns the write into EFBIG.
  struct rlimit old_limit{};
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
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"commit.json"});
}

TEST_F(FileTest, NeverOpensWhatIsPlantedAtTheOldTemporaryName) {
  // A pipe there would hold an open for writing until a reader came; a link would redirect it.
  const fs::path target = dir_ / "game-folders.json";
  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere, "untouched");
  ASSERT_EQ(::mkfifo(atomic_temp_path(target).c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  fs::remove(atomic_temp_path(target));
  fs::create_symlink(elsewhere, atomic_temp_path(target));
  ASSERT_TRUE(write_file_atomic(target, "{\"BV\":\"/g\"}"));
  EXPECT_EQ(slurp(target), "{\"BV\":\"/g\"}");
  EXPECT_EQ(slurp(elsewhere), "untouched");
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
}

TEST_F(FileTest, ReadsOnlyRegularFilesAndAnswersAtOnceForAPipe) {
  // A pipe without a writer would hold a blocking open for good; a device has no end.
  const fs::path pipe = dir_ / "job.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path regular = dir_ / "real.json";
  put(regular, "{}");
  const fs::path to_regular = dir_ / "link.json";
  fs::create_symlink(regular, to_regular);
  const fs::path to_zero = dir_ / "zero.json";
  fs::create_symlink("/dev/zero", to_zero);
  for (const fs::path& p : {pipe, dir_, to_regular, to_zero, fs::path("/dev/zero")}) {
    auto r = read_file_capped(p, 100);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text, p.string() + " is not a regular file");
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
  }
  // Where a link is expected it is followed, to a regular file only.
  EXPECT_EQ(read_file_capped(to_regular, 100, {.follow_link = true}).value(), "{}");
  EXPECT_EQ(read_file_capped(to_zero, 100, {.follow_link = true}).error().text,
            to_zero.string() + " is not a regular file");
}

TEST(OsError, NamesTheSystemMessageAndCode) {
  Error e = os_error(ENOENT);
  EXPECT_EQ(e.text, "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code, ENOENT);
  EXPECT_EQ(e.context("Could not read the game folders").os_code, ENOENT);
}

}  // namespace
}  // namespace bv
