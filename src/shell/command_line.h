#pragma once
// What the command line asks before anything else starts: the usage or the version, printed
// without a display and without reaching a running copy, or a start. A start hands its arguments
// on as they are (to the running copy, when there is one), so that "--dev" and a link keep their
// meaning there; an option the program does not know stops it with a usage line instead.
#include <span>
#include <string>
#include <string_view>

namespace bv::shell {

// Exit status of a command line the program does not understand.
inline constexpr int kUsageExitStatus = 2;

inline constexpr std::string_view kUsageLine = "Usage: brivano-vesk [--dev] [LINK]";

enum class CommandLineAction { start, help, version, usage_error };

struct CommandLine {
  CommandLineAction action = CommandLineAction::start;
  // The argument that was not understood (usage_error only).
  std::string unknown;
};

// `args` without the program path. The first of "--help" ("-h"), "--version" or an unknown
// argument beginning with "-" (a lone "-" and "--" included) decides, left to right; "--dev" and
// any argument that is not an option (a link) leave the start as it is.
[[nodiscard]] CommandLine read_command_line(std::span<const std::string> args);

// The text of --help, ending with a line break.
[[nodiscard]] std::string help_text(std::string_view product, std::string_view version);
// The text of --version: the product and its version on one line.
[[nodiscard]] std::string version_text(std::string_view product, std::string_view version);
// Writes the diagnostic lines for an argument that was not understood: the argument, the usage
// and where to find more.
void report_usage_error(std::string_view unknown);

}  // namespace bv::shell
