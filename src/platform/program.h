#pragma once
// The program as a file on disk and as a process in the user's session: which file to replace
// with a new release, how to start it again, and how long the user has been away.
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

// The file that is the installed program: the image file when the program runs packaged as
// one (named by the packager's environment), else the running executable.
[[nodiscard]] Result<std::filesystem::path> installed_program_path();

// Puts `bytes` in place of the program file `path`: written to a temporary file in the same
// folder, flushed, made executable, then renamed over it, so that the file is always either the
// old program or the whole new one. A folder the user cannot write is the error.
[[nodiscard]] Result<void> replace_program_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// Starts `program` with `args` (after the program path) once this process has ended: detached
// from this process, in a session of its own, without a shell. Waiting for the end keeps the new
// instance from handing itself over to this one. Fails when `program` cannot be run.
[[nodiscard]] Result<void> start_after_exit(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

// The time since the user's last input in this session, or none when nothing answers.
[[nodiscard]] std::optional<std::chrono::milliseconds> input_idle_time();

}  // namespace bv::platform
