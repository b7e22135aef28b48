#include "updates/program_installer.h"

#include "platform/program.h"

namespace bv::updates {

Installer program_installer(std::vector<std::string> args, std::function<void()> end_program) {
  return [args = std::move(args), end_program = std::move(end_program)](
             const ReadyUpdate& update, bool restart) -> Result<void> {
    auto path = platform::installed_program_path();
    if (!path) return std::unexpected(path.error());
    if (auto replaced = platform::replace_program_file(*path, update.bytes); !replaced) {
      return replaced;
    }
    if (!restart) return {};
    if (auto started = platform::start_after_exit(*path, args); !started) return started;
    end_program();
    return {};
  };
}

}  // namespace bv::updates
