/*
 * Reads the start arguments and produces the help, version and usage-error texts.
 * read_command_line scans left to right and returns at the first help, version or unknown option,
 * ignoring everything after it; the caller prints according to the returned action.
 */
#include "shell/command_line.h"

#include "base/diag.h"

namespace bv::shell {

CommandLine read_command_line(std::span<const std::string> args) {
  // "--dev" and arguments not starting with '-' are skipped, so a later option still decides. For
  // example, {"--dev", "--version", "--help"} gives version.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return {.action = CommandLineAction::help};
    if (arg == "--version") return {.action = CommandLineAction::version};
    if (arg == "--dev") continue;
    // Any leading '-' counts, so "-", "--" and near misses like "--help=1" become usage errors
    // with the argument kept.
    if (arg.starts_with('-')) return {.action = CommandLineAction::usage_error, .unknown = arg};
  }
  // The default is a start with an empty `unknown`.
  return {};
}

std::string help_text(std::string_view product, std::string_view version) {
  const std::string name(product);
  return std::string(kUsageLine) + "\n" + name + " " + std::string(version) + ": shows the " +
         name +
         " website in a window of its own, installs its\n"
         "mods into the simulators' game folders and keeps them up to date.\n"
         "\n"
         "  --dev          open the developer window at start (F10 opens and closes it)\n"
         "  -h, --help     show this help and exit\n"
         "  --version      show the version and exit\n"
         "  LINK           a brivano-vesk: link, as the desktop hands it over when one is opened\n"
         "\n"
         "Only one copy runs in a desktop session: a second start hands its arguments to the\n"
         "running copy, which opens the link and brings its window forward, and ends.\n"
         "\n"
         "Environment: BRIVANO_ENV (production, staging or local) and BRIVANO_LOCAL_URL choose "
         "the\n"
         "website. See brivano-vesk(1).\n";
}

std::string version_text(std::string_view product, std::string_view version) {
  return std::string(product) + " " + std::string(version) + "\n";
}

// Writes three separate diagnostic lines: the argument, the usage line and a pointer to --help.
void report_usage_error(std::string_view unknown) {
  diag("brivano-vesk: unknown option '{}'", unknown);
  diag("{}", kUsageLine);
  diag("Try 'brivano-vesk --help' for more.");
}

}  // namespace bv::shell
