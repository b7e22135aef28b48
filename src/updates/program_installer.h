#pragma once
// The installer of a downloaded release: the verified bytes take the place of the program file,
// and when the program is to start again, the new file is started with the program's own options
// once this process has ended, and the program is asked to end with status 0.
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/program.h"
#include "updates/app_update.h"

namespace bv::updates {

// Of the program's arguments after its path, those a restarted program gets: its own options
// ("--dev") only. A link or a file named at the first start was handled then; handed over again,
// it would raise the window of a program restarted to stay in the tray.
[[nodiscard]] std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// Whether an install could replace this program's file, `program` as found at start-up: the
// error says why not.
[[nodiscard]] Result<void> program_replaceable(const Result<platform::ProgramFile>& program);

// `program`: the program's file as found when the program started (find_program_file); only
// that file is ever replaced, never one put at its name since (a newer image, a package's
// build). `args`: the program's arguments after its path. `end_program`: asks the program to end
// with status 0 (from any thread; the end may come later). Returns only failures after which the
// program goes on running.
[[nodiscard]] Installer program_installer(Result<platform::ProgramFile> program,
                                          std::vector<std::string> args,
                                          std::function<void()> end_program);

}  // namespace bv::updates
