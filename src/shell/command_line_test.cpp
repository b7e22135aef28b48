#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace bv::shell {
namespace {

TEST(CommandLine, TheFirstDecisiveArgumentWins) {
  using enum CommandLineAction;
  struct Case {
    std::vector<std::string> args;
    CommandLineAction action;
    std::string unknown;
  };
  const Case cases[] = {
      {{}, start, ""},
      {{"--dev"}, start, ""},
      {{"brivano-vesk://mods/abc"}, start, ""},
      {{"--dev", "brivano-vesk://mods/abc"}, start, ""},
      // Not an option: handed on, where it is not a link and opens nothing.
      {{"https://example.org/"}, start, ""},
      {{"--help"}, help, ""},
      {{"-h"}, help, ""},
      {{"--version"}, version, ""},
      {{"--dev", "--version", "--help"}, version, ""},
      {{"--help", "--bogus"}, help, ""},
      {{"--bogus", "--help"}, usage_error, "--bogus"},
      {{"brivano-vesk://mods/abc", "-x"}, usage_error, "-x"},
      // Near misses of the known options are not taken for them.
      {{"--Dev"}, usage_error, "--Dev"},
      {{"--help=1"}, usage_error, "--help=1"},
      {{"-dev"}, usage_error, "-dev"},
      {{"-V"}, usage_error, "-V"},
      {{"-"}, usage_error, "-"},
      {{"--"}, usage_error, "--"},
  };
  for (const Case& c : cases) {
    const CommandLine got = read_command_line(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.action, c.action) << where;
    EXPECT_EQ(got.unknown, c.unknown) << where;
  }
}

}  // namespace
}  // namespace bv::shell
