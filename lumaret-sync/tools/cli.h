#pragma once
// Shared pieces of the `lumaret` command-line tool. Each subcommand lives in its own
// cmd_NAME.cpp and registers itself with a static `Registrar`, so adding one edits no shared
// file:
//
//   namespace {
//   int run(std::span<const std::string> args) { ... }
//   const lumaret::cli::Registrar reg{{"name", "name --root DIR --mod ID", &run}};
//   }
//
// Exit codes: 0 success; 1 failure, with the engine's display text (or a reader's text) as the
// only line on standard error; 2 usage error.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/profiles.h"

namespace lumaret::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct UsageError {
  std::string text;
};

// What a subcommand accepts. Options are "--name VALUE" or "--name=VALUE", in any order,
// before or after the positional arguments; "--" ends the options.
struct OptionSpec {
  std::vector<std::string_view> required;  // value options that must be given once
  std::vector<std::string_view> optional;  // value options that may be given once
  std::vector<std::string_view> repeated;  // value options that may be given any number of times
  std::vector<std::string_view> flags;     // options without a value
  size_t positional = 0;                   // exact number of positional arguments
};

class Options {
 public:
  // The value of a once-only option; empty text when it was not given.
  [[nodiscard]] const std::string& value(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  // Every value of a repeated option, in the order given.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  [[nodiscard]] bool flag(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& positional() const { return positional_; }

 private:
  friend std::expected<Options, UsageError> parse_options(std::span<const std::string> args,
                                                          const OptionSpec& spec);
  std::vector<std::pair<std::string, std::string>> values_;  // (name, value), names with "--"
  std::vector<std::string> flags_;
  std::vector<std::string> positional_;
};

[[nodiscard]] std::expected<Options, UsageError> parse_options(std::span<const std::string> args,
                                                               const OptionSpec& spec);

// "bv", "evo" or "evo-saved".
[[nodiscard]] std::expected<GameProfile, UsageError> profile_from_name(std::string_view name);

// Reads and parses a manifest file; the error is the text to show (the reader's text, or the
// file error's text).
[[nodiscard]] std::expected<Manifest, std::string> read_manifest_file(
    const std::filesystem::path& path);

// Write the usage error (and the subcommand's usage line) to standard error; returns 2.
int usage_error(const UsageError& error);
// Write the engine error's display text as one line to standard error; returns 1.
int report(const Error& error);
int report(const IoError& error);
int report(std::string_view text);

using CommandMain = int (*)(std::span<const std::string> args);

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments after "lumaret", e.g. "running --profile P"
  CommandMain run;
};

// Registers a subcommand at static initialisation.
struct Registrar {
  explicit Registrar(Command command);
};

// Every registered subcommand, sorted by name.
[[nodiscard]] std::vector<Command> commands();

}  // namespace lumaret::cli
