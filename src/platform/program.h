#pragma once
// The program as a file on disk and as a process in the user's session: which file to replace
// with a new release, how to start it again, and how long the user has been away.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bv::platform {

// "<system>-<architecture>" of this build, as release endpoints name it: "linux-x86_64".
[[nodiscard]] std::string release_platform();

// The file an install replaces: the running executable, or the image file it was mounted from
// when the program runs packaged as an AppImage.
struct ProgramFile {
  std::filesystem::path path;
  // `path`'s identity when it was found. An install replaces `path` only while it still is this
  // file: one replaced meanwhile (a package upgrade, a copy) is not ours to overwrite.
  dev_t device = 0;
  ino_t inode = 0;
  bool image = false;
};

// What the program file is found from: a process folder under /proc and the variables that an
// AppImage runtime sets.
struct ProgramSources {
  std::filesystem::path process_dir = "/proc/self";
  std::optional<std::string> appimage;  // $APPIMAGE
  std::optional<std::string> appdir;    // $APPDIR
};

// This process's sources: /proc/self and its environment.
[[nodiscard]] ProgramSources this_process_sources();

// The program file of the process that `sources` describes. $APPIMAGE names it only when the
// process's executable lies inside $APPDIR and $APPDIR is a FUSE mount of this user (as the image
// runtime makes one for the processes it starts) and the named file is an AppImage; any other
// process that inherited the variables (an application packaged as an image that opened one of
// our links) gets its own executable. A link at $APPIMAGE gives the image file it leads to. An
// executable deleted or replaced since the start still gives its former path, with the identity of
// the file that runs.
[[nodiscard]] Result<ProgramFile> find_program_file(
    const ProgramSources& sources = this_process_sources());

// Whether an install could replace `file`: it still is the file found (a regular file, not a link),
// this user may create files in its folder (write and search, with the effective ids), and, in a
// sticky folder, this user owns the file or the folder or holds CAP_FOWNER. The file's own mode
// does not count: the install renames a new file over it. The error says which fails.
[[nodiscard]] Result<void> check_program_replaceable(const ProgramFile& file);

// Whether the system's package manager installed `file`: the package database's query tool
// (`query_program`, dpkg-query by default, found on PATH) names an installed package called
// `package` (of any architecture) as the owner of its path. A tool that is missing or fails
// counts as no.
[[nodiscard]] bool installed_by_package(const ProgramFile& file, std::string_view package,
                                        const std::string& query_program = "dpkg-query");

// Whether `bytes` are an ELF executable for this machine (magic, class, byte order, type and
// machine fields); the error says what they are not.
[[nodiscard]] Result<void> check_program_bytes(std::string_view bytes);

enum class Replacement {
  written,          // `bytes` took the place of the program file
  already_current,  // the program file already held exactly `bytes` (another install was first)
};

// Puts `bytes` in place of `file.path`, so that the file is always either the old program or the
// whole new one. Refuses, writing nothing, bytes that are not a program for this machine and a
// program file that no longer is `file` (anything but that regular file at its name: a pipe there
// is never waited on). The new bytes go to a temporary file of a unique name
// (made exclusively, in the same folder), are flushed and made executable, then renamed over the
// program file. An advisory lock on the folder is held from the check to the rename, so that two
// installs (two sessions of one user) run one after the other; the later one finds the new bytes
// in place and writes nothing.
[[nodiscard]] Result<Replacement> replace_program_file(const ProgramFile& file,
                                                       std::string_view bytes);

// Starts `program` with `args` (after the program path) once this process has ended: detached
// from this process, in a session of its own, without a shell. Waiting for the end keeps the new
// instance from handing itself over to this one. Fails when `program` cannot be run.
[[nodiscard]] Result<void> start_after_exit(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

// The time since the user's last input in this session, or none when nothing answers.
[[nodiscard]] std::optional<std::chrono::milliseconds> input_idle_time();

}  // namespace bv::platform
