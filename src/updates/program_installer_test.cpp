#include "updates/program_installer.h"

#include <gtest/gtest.h>

namespace bv::updates {
namespace {

using Args = std::vector<std::string>;

// A program first started by a link or with a file gets neither again when an install restarts
// it; only its own option survives.
TEST(RestartArguments, OnlyTheProgramsOwnOptions) {
  struct Case {
    Args first_start;
    Args restart;
  };
  const Case cases[] = {
      {{}, {}},
      {{"brivano-vesk://mods/e2e-mod?view=3d"}, {}},
      {{"BRIVANO-VESK://mods/x"}, {}},
      {{"/home/user/Downloads/car.zip"}, {}},
      {{"--dev"}, {"--dev"}},
      {{"--dev", "brivano-vesk://mods/x"}, {"--dev"}},
      {{"brivano-vesk://mods/x", "--dev", "--dev"}, {"--dev"}},
      {{"--DEV", "--dev=1", "-dev"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restart_arguments(c.first_start), c.restart)
        << (c.first_start.empty() ? "" : c.first_start.front());
  }
}

}  // namespace
}  // namespace bv::updates
