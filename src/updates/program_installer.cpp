/*
 * Builds the installer as a closure that holds the program file found at start (or the error from
 * finding it), the restart arguments filtered once, and end_program. Each call first writes the
 * update's bytes over that file. Only when a restart is asked for does it then arrange for the
 * file to start after this process exits, with those arguments, and call end_program. Any failing
 * step returns its error before end_program, so the program goes on running.
 */
#include "updates/program_installer.h"

#include <algorithm>

#include "platform/program.h"

namespace bv::updates {

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  // Only an exact "--dev" counts, and it is kept once however often it appears.
  if (std::find(args.begin(), args.end(), "--dev") != args.end()) kept.emplace_back("--dev");
  return kept;
}

Result<void> program_replaceable(const Result<platform::ProgramFile>& program) {
  if (!program) return std::unexpected(program.error());
  return platform::check_program_replaceable(*program);
}

Installer program_installer(Result<platform::ProgramFile> program, std::vector<std::string> args,
                            std::function<void()> end_program) {
  return [file = std::move(program), args = restart_arguments(args),
          end_program = std::move(end_program)](const ReadyUpdate& update,
                                                bool restart) -> Result<void> {
    // A file that was not found at start makes every install fail with that same error.
    if (!file) return std::unexpected(file.error());
    // Already in place (another session's install was first): nothing is written, and a restart
    // starts the new program all the same.
    if (auto replaced = platform::replace_program_file(*file, update.bytes); !replaced) {
      return std::unexpected(replaced.error());
    }
    if (!restart) return {};
    if (auto started = platform::start_after_exit(file->path, args); !started) return started;
    end_program();
    return {};
  };
}

}  // namespace bv::updates
