#pragma once
// The installer of a downloaded release: the verified bytes take the place of the program file,
// and when the program is to start again, the new file is started with the same arguments once
// this process has ended, and the program is asked to end with status 0.
#include <functional>
#include <string>
#include <vector>

#include "updates/app_update.h"

namespace bv::updates {

// `args`: the program's arguments after its path. `end_program`: asks the program to end with
// status 0 (from any thread; the end may come later). Returns only failures after which the
// program goes on running.
[[nodiscard]] Installer program_installer(std::vector<std::string> args,
                                          std::function<void()> end_program);

}  // namespace bv::updates
