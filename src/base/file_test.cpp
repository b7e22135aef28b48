#include "base/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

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

TEST_F(FileTest, WritesThroughALinkWhenAskedAndTheLinkStays) {
  // The user keeps the file elsewhere (in another folder, behind a chain of links): the file at
  // the end is replaced in its own folder, and both links still lead to it.
  const fs::path kept = dir_ / "dotfiles" / "updater.json";
  put_dir(kept.parent_path());
  put(kept, "old");
  const fs::path middle = dir_ / "middle.json";
  fs::create_symlink("dotfiles/updater.json", middle);  // relative to the link's folder
  const fs::path link = dir_ / "app" / "updater.json";
  put_dir(link.parent_path());
  fs::create_symlink(middle, link);
  ASSERT_TRUE(
      write_file_atomic(link, "{\"enabled\":false}", {.sync_parent = true, .follow_link = true}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(middle));
  EXPECT_EQ(slurp(kept), "{\"enabled\":false}");
  EXPECT_EQ(names_in(kept.parent_path()), std::vector<std::string>{"updater.json"});
  EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"updater.json"});

  // A link to nothing yet gets its file; a link to a pipe or a folder is refused as their name
  // would be; a loop of links is refused with ELOOP and nothing is written.
  const fs::path dangling = dir_ / "new.json";
  fs::create_symlink("dotfiles/new.json", dangling);
  ASSERT_TRUE(write_file_atomic(dangling, "{}", {.follow_link = true}));
  EXPECT_EQ(slurp(kept.parent_path() / "new.json"), "{}");
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path to_pipe = dir_ / "to-pipe.json";
  fs::create_symlink(pipe, to_pipe);
  EXPECT_EQ(write_file_atomic(to_pipe, "{}", {.follow_link = true}).error().text,
            to_pipe.string() + " is not a regular file");
  const fs::path loop = dir_ / "loop.json";
  fs::create_symlink("loop.json", loop);
  auto looped = write_file_atomic(loop, "{}", {.follow_link = true});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().os_code, ELOOP);
  EXPECT_TRUE(fs::is_symlink(loop));
  auto read_loop = read_file_capped(loop, 10, {.follow_link = true});
  EXPECT_EQ(read_loop.error().text, loop.string() + " is a loop of links");
  EXPECT_EQ(read_loop.error().code, ErrorCode::invalid_input);
}

TEST_F(FileTest, AReplacedFileKeepsItsMode) {
  // A private file stays private, whether it is written by its name or through a link to it; a
  // new file gets the usual mode and a program file 0755.
  auto mode_of = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const fs::path kept = dir_ / "dotfiles" / "updater.json";
  put_dir(kept.parent_path());
  put(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  const fs::path link = dir_ / "updater.json";
  fs::create_symlink(kept, link);
  ASSERT_TRUE(write_file_atomic(link, "{}", {.follow_link = true}));
  EXPECT_EQ(mode_of(kept), 0600u);
  ASSERT_EQ(::chmod(kept.c_str(), 04640), 0);
  ASSERT_TRUE(write_file_atomic(kept, "{\"v\":2}"));
  EXPECT_EQ(mode_of(kept), 0640u) << "set-id bits are not carried over";

  // The owner never loses reading and writing it: the next start must read it back.
  for (const auto& [before, after] : {std::pair{0000u, 0600u}, {0200u, 0600u}, {0444u, 0644u}}) {
    ASSERT_EQ(::chmod(kept.c_str(), before), 0);
    ASSERT_TRUE(write_file_atomic(kept, "{\"v\":3}"));
    EXPECT_EQ(mode_of(kept), after) << std::oct << before;
  }

  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir_ / "new.json", "{}"));
  EXPECT_EQ(mode_of(dir_ / "new.json"), 0644u);
  ASSERT_TRUE(write_file_atomic(kept, "elf", {.executable = true}));
  EXPECT_EQ(mode_of(kept), 0755u);
  ::umask(mask);
}

TEST_F(FileTest, APrivateFilesContentIsNeverInAFileOthersMayRead) {
  // The kernel reports what happens to the temporary file in order: its mode is set before the
  // first byte is written, and it was created private.
  const fs::path kept = dir_ / "sign-in.json";
  put(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  const mode_t mask = ::umask(022);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY), 0);
  ASSERT_TRUE(write_file_atomic(kept, "{\"secret\":1}"));
  ::umask(mask);
  std::string events;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0 && std::string_view(e->name).ends_with(".tmp")) {
        events += (e->mask & IN_CREATE) ? 'c' : (e->mask & IN_ATTRIB) ? 'a' : 'w';
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.substr(0, 3), "caw") << events;
  EXPECT_EQ(slurp(kept), "{\"secret\":1}");
}

TEST_F(FileTest, ALongChainOfLinksIsToldFromALoop) {
  // The kernel follows 40 links on one path and gives the same ELOOP for a loop and for a longer
  // chain; only the loop is called one.
  const fs::path real = dir_ / "real.json";
  put(real, "{}");
  fs::path next = real;
  for (int i = 40; i >= 0; --i) {
    const fs::path link = dir_ / ("chain-" + std::to_string(i));
    fs::create_symlink(next.filename(), link);
    next = link;
  }
  const fs::path forty = dir_ / "chain-1";
  const fs::path forty_one = dir_ / "chain-0";
  ASSERT_TRUE(read_file_capped(forty, 10, {.follow_link = true}));
  ASSERT_TRUE(write_file_atomic(forty, "{\"v\":2}", {.follow_link = true}));
  EXPECT_EQ(slurp(real), "{\"v\":2}");

  const fs::path self = dir_ / "self";
  fs::create_symlink("self", self);
  const fs::path loop = dir_ / "loop.json";
  fs::create_symlink("loop-2.json", loop);
  fs::create_symlink("loop.json", dir_ / "loop-2.json");
  const fs::path around = dir_ / "around.json";  // back into its own folder by its parent
  fs::create_symlink("../" + dir_.filename().string() + "/around.json", around);
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {forty_one, forty_one.string() + " leads through too many links"},
      {loop, loop.string() + " is a loop of links"},
      {around, around.string() + " is a loop of links"},
      {self / "game-folders.json", (self / "game-folders.json").string() + " is a loop of links"},
  };
  for (const Case& c : cases) {
    auto read = read_file_capped(c.path, 10, {.follow_link = true});
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text, c.text);
    EXPECT_EQ(read.error().os_code, ELOOP);
    EXPECT_EQ(read.error().code, ErrorCode::invalid_input);
    // A folder that loops is met before the file is looked for, when the folder is made.
    if (c.path.parent_path() != dir_) continue;
    auto written = write_file_atomic(c.path, "{}", {.follow_link = true});
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().text, c.text);
  }
  EXPECT_EQ(slurp(real), "{\"v\":2}");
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

TEST_F(FileTest, OpensARegularFileOnlyAndNeverWaitsOnAPipe) {
  // Names inside an open folder, as an install opens the program's name: a pipe, a link and a
  // folder there are no regular file, and the call returns at once for each.
  put(dir_ / "program", "elf");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("program", dir_ / "link");
  put_dir(dir_ / "folder");
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto opened = open_regular_file("program", {}, dir.get());
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << "reads are plain ones";
  for (const char* name : {"pipe", "link", "folder"}) {
    auto r = open_regular_file(name, {}, dir.get());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, std::string(name) + " is not a regular file");
  }
  EXPECT_TRUE(open_regular_file("link", {.follow_link = true}, dir.get()));
}

TEST_F(FileTest, MovesAsideWithoutEverReplacingAnEarlierCopy) {
  // Earlier copies of every kind keep their names: a file, a folder, a link to nothing.
  const fs::path file = dir_ / "game-folders.json";
  put(dir_ / "game-folders.json.damaged", "first");
  put_dir(dir_ / "game-folders.json.damaged.2");
  fs::create_symlink("nowhere", dir_ / "game-folders.json.damaged.3");
  put(file, "fourth");
  EXPECT_EQ(move_aside(file, ".damaged").value(), dir_ / "game-folders.json.damaged.4");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(dir_ / "game-folders.json.damaged"), "first");
  EXPECT_TRUE(fs::is_directory(dir_ / "game-folders.json.damaged.2"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "game-folders.json.damaged.3"));
  EXPECT_EQ(slurp(dir_ / "game-folders.json.damaged.4"), "fourth");

  // A link is moved as itself; what it leads to stays where it is.
  put(dir_ / "target", "kept");
  fs::create_symlink("target", file);
  EXPECT_EQ(move_aside(file, ".damaged").value(), dir_ / "game-folders.json.damaged.5");
  EXPECT_TRUE(fs::is_symlink(dir_ / "game-folders.json.damaged.5"));
  EXPECT_EQ(slurp(dir_ / "target"), "kept");

  EXPECT_EQ(move_aside(file, ".damaged").error().os_code, ENOENT);
  EXPECT_EQ(rename_no_replace(dir_ / "target", dir_ / "game-folders.json.damaged").error().os_code,
            EEXIST);
  EXPECT_EQ(slurp(dir_ / "target"), "kept");
}

TEST(OsError, NamesTheSystemMessageAndCode) {
  Error e = os_error(ENOENT);
  EXPECT_EQ(e.text, "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code, ENOENT);
  EXPECT_EQ(e.context("Could not read the game folders").os_code, ENOENT);
}

}  // namespace
}  // namespace bv
