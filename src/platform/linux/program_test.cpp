/*
 * Tests find_program_file, check_program_replaceable, replace_program_file and
 * installed_by_package against real files in temporary folders. find_program_file is given a
 * ProgramSources that may name a /proc-like folder holding an "exe" link and a "mountinfo" table,
 * plus an image path and its mount folder. The ProgramFile it returns (path, device, inode, image
 * flag) is what the replace calls then take. Small helpers write bytes, read them back, list a
 * folder and stat a file into a ProgramFile. RunningCopy keeps a copied program running so that
 * its own /proc entry can serve as the source.
 */
#include "platform/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/poll_testutil.h"
#include "base/temp_dir_testutil.h"
#include "platform/program_testutil.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using testing::other_machine_program;
using testing::this_machine_program;
using testutil::TempDir;

// The old entry is removed first, so a pipe or link left at the path is swapped for a regular file
// instead of being written through.
void put(const fs::path& path, std::string_view bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file back as raw bytes, for comparing with what was written.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects bare file names, so a test can assert that no temporary or leftover file sits beside
// the program.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Builds the ProgramFile that find_program_file should report for `path`, with device and inode
// taken from stat. A failed stat is a test failure and leaves both fields zero.
ProgramFile program_at(const fs::path& path, bool image = false) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return ProgramFile{path, info.st_dev, info.st_ino, image};
}

// An AppImage's first bytes: an ELF header with "AI" and type 2 at offset 8.
std::string appimage_bytes() {
  std::string bytes = this_machine_program("image");
  bytes[8] = 'A';
  bytes[9] = 'I';
  bytes[10] = 2;
  return bytes;
}

TEST(FindProgramFile, ThisProcessIsItsOwnExecutable) {
  // With empty sources, the real /proc/self/exe is read, so the answer is this test binary. It is
  // no image, and it is replaceable because its folder is writable.
  auto file = find_program_file(ProgramSources{});
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->path, fs::canonical("/proc/self/exe"));
  EXPECT_FALSE(file->image);
  EXPECT_TRUE(check_program_replaceable(*file)) << "the test's build folder is writable";
}

// A stand-in /proc folder: "exe" links to an executable of the test's choice and "mountinfo"
// holds the test's mount table.
TEST(FindProgramFile, AnImageCountsOnlyWhenItsMountHoldsTheRunningExecutable) {
  TempDir d;
  // Each of the three folders holds the same program, so proc/exe can point into whichever mount a
  // case names.
  for (const char* mount : {"mnt", "my mnt", "editor-mnt"}) {
    fs::create_directories(d / mount / "usr/bin");
    put(d / mount / "usr/bin/vesk", this_machine_program("vesk"));
  }
  // A second name for mnt. The case that names the image folder through this link must still match
  // the mount point mnt in mountinfo.
  fs::create_directory_symlink(d / "mnt", d / "mnt-link");
  put(d / "Vesk.AppImage", appimage_bytes());
  put(d / "Editor.AppImage", appimage_bytes());
  put(d / "plain", this_machine_program("plain"));
  // A pipe with an image's name. Nothing ever opens it for writing.
  ASSERT_EQ(::mkfifo((d / "pipe.AppImage").c_str(), 0600), 0);
  fs::create_directories(d / "proc");
  const std::string uid = std::to_string(::getuid());
  // user_id in a FUSE mount line names the user who mounted it. Adding one to the uid makes a
  // mount that belongs to someone else.
  const std::string other_uid = std::to_string(::getuid() + 1);
  auto mount_line = [&](const std::string& point, const std::string& type,
                        const std::string& user) {
    // One mountinfo line: mount ID, parent ID, device, root, mount point, options, optional field,
    // the "-" separator, file system type, source and super options. Only the point, the type and
    // user_id vary between cases.
    return "1234 25 0:60 / " + point + " ro,nosuid,nodev,relatime shared:9 - " + type +
           " Vesk.AppImage ro,user_id=" + user + ",group_id=0\n";
  };
  const std::string mnt = (d / "mnt").string();
  const std::string editor_mnt = (d / "editor-mnt").string();
  // A root mount, so that a case whose folder is no mount still reads a well-formed table.
  const std::string root_line = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

  struct Case {
    const char* what;
    std::string exe_mount;  // where the running executable lies
    // The image path and its mount folder as the sources give them. `image` says whether
    // find_program_file must report the image instead of the executable.
    std::string appimage, appdir, mountinfo;
    bool image;
  };
  // In these cases, the image is accepted only with a FUSE mount (type fuse or fuse.something) at
  // exactly the given folder, owned by this user and not covered by a later line for the same
  // point. The running executable must lie inside that mount, and appimage must be an absolute
  // path to an image file. Each false case breaks one of these conditions, and the blank case
  // shows that mountinfo escapes a space as \040.
  const Case cases[] = {
      {"its own image", "mnt", (d / "Vesk.AppImage").string(), mnt,
       root_line + mount_line(mnt, "fuse.Vesk.AppImage", uid), true},
      {"its own image, the folder with a final slash", "mnt", (d / "Vesk.AppImage").string(),
       mnt + "/", root_line + mount_line(mnt, "fuse", uid), true},
      {"its own image, the folder named through a link", "mnt", (d / "Vesk.AppImage").string(),
       (d / "mnt-link").string(), mount_line(mnt, "fuse.Vesk.AppImage", uid), true},
      {"a mount point with a blank", "my mnt", (d / "Vesk.AppImage").string(),
       (d / "my mnt").string(), mount_line((d / "my\\040mnt").string(), "fuse.Vesk.AppImage", uid),
       true},
      {"started by an application packaged as an image", "mnt", (d / "Editor.AppImage").string(),
       editor_mnt,
       mount_line(mnt, "fuse.Vesk.AppImage", uid) +
           mount_line(editor_mnt, "fuse.Editor.AppImage", uid),
       false},
      {"the folder is no mount", "mnt", (d / "Vesk.AppImage").string(), mnt, root_line, false},
      {"the mount is not FUSE", "mnt", (d / "Vesk.AppImage").string(), mnt,
       mount_line(mnt, "squashfs", uid), false},
      {"another user's mount", "mnt", (d / "Vesk.AppImage").string(), mnt,
       mount_line(mnt, "fuse.Vesk.AppImage", other_uid), false},
      {"covered by a later mount", "mnt", (d / "Vesk.AppImage").string(), mnt,
       mount_line(mnt, "fuse.Vesk.AppImage", uid) + mount_line(mnt, "tmpfs", uid), false},
      {"the named file is no image", "mnt", (d / "plain").string(), mnt,
       mount_line(mnt, "fuse.Vesk.AppImage", uid), false},
      // Nobody writes into it: an open that waited would never return.
      {"the named file is a pipe", "mnt", (d / "pipe.AppImage").string(), mnt,
       mount_line(mnt, "fuse.Vesk.AppImage", uid), false},
      {"a relative image path", "mnt", "Vesk.AppImage", mnt,
       mount_line(mnt, "fuse.Vesk.AppImage", uid), false},
  };
  for (const Case& c : cases) {
    const fs::path exe = d / c.exe_mount / "usr/bin/vesk";
    // create_symlink fails when the link already exists, so the previous case's link is removed
    // first.
    fs::remove(d / "proc/exe");
    fs::create_symlink(exe, d / "proc/exe");
    put(d / "proc/mountinfo", c.mountinfo);
    ProgramSources sources{d / "proc", c.appimage, c.appdir};
    auto file = find_program_file(sources);
    ASSERT_TRUE(file) << c.what << ": " << file.error().text;
    // When the image is refused, the answer falls back to the executable that the exe link names.
    const fs::path expected = c.image ? fs::path(c.appimage) : exe;
    EXPECT_EQ(file->path, expected) << c.what;
    EXPECT_EQ(file->image, c.image) << c.what;
    const ProgramFile same = program_at(expected);
    // Device and inode must belong to the reported file itself, not to the link or to the other
    // candidate.
    EXPECT_EQ(std::pair(file->device, file->inode), std::pair(same.device, same.inode)) << c.what;
  }
  // The other application's image is only examined, never written.
  EXPECT_EQ(content(d / "Editor.AppImage"), appimage_bytes()) << "never touched";
}

// A program that runs from `path` until the test ends.
class RunningCopy {
 public:
  // Copies sleep to `path` and starts it there. It then polls until the child's exe link names
  // `path`, so the test sees a process already running from that file.
  explicit RunningCopy(const fs::path& path) {
    fs::copy_file("/bin/sleep", path);
    fs::permissions(path, fs::perms(0755));
    const std::string program = path.string();
    char arg0[] = "sleep";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
    EXPECT_TRUE(testutil::poll_until([&] {
      std::error_code ec;
      return fs::read_symlink(exe, ec) == path;
    }));
  }
  // SIGKILL and then waitpid, so the child neither outlives the test nor stays behind as a zombie.
  ~RunningCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Passed as the proc folder of ProgramSources, so find_program_file reads this child's exe link
  // instead of the test's.
  [[nodiscard]] fs::path process_dir() const { return "/proc/" + std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

TEST(ReplaceProgramFile, AProgramFileReplacedOrRemovedWhileRunningIsLeftAlone) {
  // Either way, the running file no longer sits at its path. Removal leaves an empty folder, while
  // rename puts another file with another inode there.
  for (const bool removed : {false, true}) {
    TempDir d;
    const fs::path prog = d / "prog";
    RunningCopy running(prog);
    if (removed) {
      fs::remove(prog);
    } else {
      put(d / "upgrade", "the package's new build");
      fs::rename(d / "upgrade", prog);
    }
    auto file = find_program_file(ProgramSources{running.process_dir()});
    ASSERT_TRUE(file) << file.error().text;
    // The kernel appends " (deleted)" to the exe link of a file that has left its path. The
    // reported path must come without that suffix.
    EXPECT_EQ(file->path, prog) << "the path without the kernel's \" (deleted)\"";

    const std::string says = "the program file " + prog.string() +
                             " was replaced or removed while the program was running; start "
                             "the program again to update it";
    auto checked = check_program_replaceable(*file);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, says);
    // The replace fails with the same text as the check, and it leaves the package's new build in
    // place, unchanged.
    auto replaced = replace_program_file(*file, this_machine_program("ours"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text, says);
    EXPECT_EQ(entries(d.path()),
              (removed ? std::set<std::string>{} : std::set<std::string>{"prog"}));
    if (!removed) {
      EXPECT_EQ(content(prog), "the package's new build");
    }
  }
}

TEST(ReplaceProgramFile, APipeOrALinkAtTheProgramsNameIsNoProgramFile) {
  // Nobody writes into the pipe, so an open that waited for a writer would never return.
  TempDir d;
  const fs::path prog = d / "prog";
  put(prog, this_machine_program("old"));
  const ProgramFile file = program_at(prog);
  put(d / "elsewhere", this_machine_program("old"));
  // Each plant puts a file that is not regular at the program's name after the ProgramFile was
  // taken, so the name no longer leads to the file that was found.
  const std::function<void()> plants[] = {
      [&] { ASSERT_EQ(::mkfifo(prog.c_str(), 0600), 0); },
      [&] { fs::create_symlink("elsewhere", prog); },
  };
  for (const auto& plant : plants) {
    fs::remove(prog);
    plant();
    // symlink_status looks at the entry itself without following a link. The kind must be the same
    // after the refused replace.
    const auto kind = fs::symlink_status(prog).type();
    EXPECT_FALSE(check_program_replaceable(file));
    auto replaced = replace_program_file(file, this_machine_program("new"));
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().text.find("was replaced or removed while the program was running"),
              std::string::npos)
        << replaced.error().text;
    EXPECT_EQ(fs::symlink_status(prog).type(), kind);
    EXPECT_EQ(entries(d.path()), (std::set<std::string>{"elsewhere", "prog"}));
  }
  // The link's target is never written through.
  EXPECT_EQ(content(d / "elsewhere"), this_machine_program("old"));
}

TEST(ReplaceProgramFile, WritesOnlyAProgramForThisMachineOverTheFileFound) {
  TempDir d;
  const fs::path prog = d / "prog";
  const std::string old_bytes = this_machine_program("old");
  const std::string new_bytes = this_machine_program("new");
  struct Refusal {
    const char* what;
    std::string bytes;
    std::string text;
  };
  std::string thirty_two_bit = new_bytes;
  // Each refusal changes one ELF header field of a valid program. Byte 4 is the class (1 =
  // 32-bit), byte 5 the data encoding (2 = big-endian), and bytes 16 and 17 the little-endian
  // e_type (1 = relocatable).
  thirty_two_bit[4] = 1;
  std::string big_endian = new_bytes;
  big_endian[5] = 2;
  std::string object_file = new_bytes;
  object_file[16] = 1;  // ET_REL
  object_file[17] = 0;
  const std::string prefix =
      "Could not replace " + prog.string() + ": the update is not a program for this computer: ";
  const Refusal refusals[] = {
      {"a script", "#!/bin/sh\necho hello\n", prefix + "it is not an ELF file"},
      {"a short header", new_bytes.substr(0, 40), prefix + "it is not an ELF file"},
      {"32-bit", thirty_two_bit, prefix + "it is not a 64-bit program"},
      {"big-endian", big_endian, prefix + "its byte order is not this machine's"},
      {"an object file", object_file, prefix + "it is not an executable"},
      {"another processor", other_machine_program("new"),
       prefix + "it is built for another processor"},
  };
  put(prog, old_bytes);
  const ProgramFile file = program_at(prog);
  for (const Refusal& r : refusals) {
    auto replaced = replace_program_file(file, r.bytes);
    ASSERT_FALSE(replaced) << r.what;
    EXPECT_EQ(replaced.error().text, r.text) << r.what;
    EXPECT_EQ(replaced.error().code, ErrorCode::refused) << r.what;
  }
  EXPECT_EQ(content(prog), old_bytes) << "nothing was written";
  EXPECT_EQ(entries(d.path()), std::set<std::string>{"prog"});

  auto replaced = replace_program_file(file, new_bytes);
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(*replaced, Replacement::written);
  EXPECT_EQ(content(prog), new_bytes);
  // The written program has mode 0755, and no temporary file is left beside it.
  EXPECT_EQ(fs::status(prog).permissions(), fs::perms(0755));
  EXPECT_EQ(entries(d.path()), std::set<std::string>{"prog"}) << "no temporary file is left";

  // Once more with the same bytes: already in place, nothing is written.
  const ProgramFile written = program_at(prog);
  // This passes the same ProgramFile taken before the first write, and it is still accepted. The
  // unchanged inode shows that no new file was put in place.
  auto again = replace_program_file(file, new_bytes);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, Replacement::already_current);
  EXPECT_EQ(program_at(prog).inode, written.inode);
}

// Two sessions of one user install the same update at the same moment, again and again: one
// writes, the other finds it in place, and the file is always the whole new program.
TEST(ReplaceProgramFile, TwoInstallsAtOnceLeaveTheWholeNewFile) {
  TempDir d;
  const fs::path prog = d / "prog";
  const std::string old_bytes = this_machine_program(std::string(256 * 1024, 'o'));
  const std::string new_bytes = this_machine_program(std::string(2 * 1024 * 1024, 'n'));
  // 25 rounds, each from a fresh old file and a fresh ProgramFile, give the two installers many
  // chances to interleave.
  for (int round = 0; round < 25; ++round) {
    put(prog, old_bytes);
    const ProgramFile file = program_at(prog);
    std::atomic<int> ready{0};
    std::optional<Result<Replacement>> results[2];
    std::thread installers[2];
    for (int i = 0; i < 2; ++i) {
      // Each thread counts itself in and spins until both have, so the two calls start as close
      // together as the scheduler allows.
      installers[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        results[i] = replace_program_file(file, new_bytes);
      });
    }
    for (auto& t : installers) t.join();
    std::multiset<Replacement> outcomes;
    for (auto& r : results) {
      ASSERT_TRUE(*r) << "round " << round << ": " << r->error().text;
      outcomes.insert(**r);
    }
    // Exactly one written and one already_current are required. Two writes, or a failed call, fail
    // the round.
    EXPECT_EQ(outcomes, (std::multiset{Replacement::written, Replacement::already_current}))
        << "round " << round;
    ASSERT_EQ(content(prog), new_bytes) << "round " << round;
    ASSERT_EQ(entries(d.path()), std::set<std::string>{"prog"}) << "round " << round;
  }
}

// The check runs in a child that has become nobody, for whom neither permissions nor
// CAP_FOWNER are waived.
TEST(InstalledByPackage, OnlyThisPackageOwningThePathExactly) {
  TempDir d;
  const ProgramFile file{.path = "/usr/bin/brivano-vesk"};
  // A stand-in for the database's tool: what it prints for the path, and its exit status.
  auto query = [&](const std::string& out, int status) {
    const fs::path tool = d.path() / "query";
    // A shell script that exits 9 unless its first argument is --search, prints `out` with no
    // newline of its own, and exits with `status`. installed_by_package then runs it as its query
    // tool.
    std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = --search ] || exit 9\nprintf '%s' '" << out
                        << "'\nexit " << status << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    return installed_by_package(file, "brivano-vesk", tool.string());
  };
  struct Case {
    std::string out;
    int status;
    bool installed;
  };
  // The first four outputs match: the package name alone, with an architecture suffix, among
  // several names before the colon, and after a diversion line. The rest fail on the owner's name,
  // on the path, or on a nonzero exit status.
  const Case cases[] = {
      {"brivano-vesk: /usr/bin/brivano-vesk\n", 0, true},
      {"brivano-vesk:amd64: /usr/bin/brivano-vesk\n", 0, true},
      {"other, brivano-vesk: /usr/bin/brivano-vesk\n", 0, true},
      {"diversion by other from: /usr/bin/brivano-vesk\nbrivano-vesk: /usr/bin/brivano-vesk", 0,
       true},
      // Another package, a longer name, a path that only begins like the program's.
      {"other: /usr/bin/brivano-vesk\n", 0, false},
      {"brivano-vesk-extra: /usr/bin/brivano-vesk\n", 0, false},
      {"brivano-vesk: /usr/bin/brivano-vesk-old\n", 0, false},
      {"brivano-vesk: /usr/bin/brivano-vesk\n", 1, false},
      {"", 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(query(c.out, c.status), c.installed) << c.out;
  // A query tool that does not exist gives false.
  EXPECT_FALSE(installed_by_package(file, "brivano-vesk", (d.path() / "missing").string()));
  // An image mounted from elsewhere is never the package's, whatever its inner path.
  query("brivano-vesk: /usr/bin/brivano-vesk\n", 0);
  EXPECT_FALSE(installed_by_package({.path = "/usr/bin/brivano-vesk", .image = true},
                                    "brivano-vesk", (d.path() / "query").string()));
}

TEST(CheckProgramReplaceable, NamesWhatKeepsThisUserFromReplacingTheFile) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t kNobody = 65534;
  TempDir d;
  // nobody must be able to pass through the temporary folder, or each check would fail on the way
  // to the folder under test.
  fs::permissions(d.path(), fs::perms(0755));
  for (const char* folder : {"ro", "rw", "sticky"}) fs::create_directories(d / folder);
  put(d / "ro/prog", "x");
  put(d / "rw/image", "x");
  put(d / "sticky/roots", "x");
  put(d / "sticky/own", "x");
  // ro cannot be written. rw is writable by everyone and holds a read-only file. sticky is
  // writable by everyone but has the sticky bit, and it holds one file owned by root and one owned
  // by nobody.
  fs::permissions(d / "ro", fs::perms(0555));
  fs::permissions(d / "rw", fs::perms(0777));
  fs::permissions(d / "rw/image", fs::perms(0444));
  ASSERT_EQ(::chmod((d / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chown((d / "sticky/own").c_str(), kNobody, kNobody), 0);
  struct Case {
    ProgramFile file;
    std::string text;  // empty: replaceable
  };
  const Case cases[] = {
      {program_at(d / "ro/prog"),
       "the folder " + (d / "ro").string() + " cannot be written by this user: "},
      // The install renames over the file; that the file itself is read-only does not matter.
      {program_at(d / "rw/image", true), ""},
      {program_at(d / "sticky/roots"),
       "the folder " + (d / "sticky").string() +
           " lets only a file's owner replace it, and the program file " +
           (d / "sticky/roots").string() + " belongs to another user"},
      {program_at(d / "sticky/own"), ""},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The check runs in a forked child, so the test process keeps its root IDs. The child sends
    // back the error text, or nothing, through the pipe.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[0]);
      // The group is set first, because setresgid is no longer permitted once the uid is nobody.
      // Exit status 2 marks a failed switch.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      auto checked = check_program_replaceable(c.file);
      const std::string text = checked ? "" : checked.error().text;
      (void)!::write(ends[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[512];
    // Reads until the child's end closes when it exits.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.file.path;
    if (c.text.empty()) {
      EXPECT_EQ(text, "") << c.file.path;
    } else {
      // Only the start of the text is compared, because the ro text goes on after the colon.
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
  }
}

}  // namespace
}  // namespace bv::platform
