#include "updates/program_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/temp_dir_testutil.h"
#include "platform/program_testutil.h"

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

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An image replaced while the program runs (a newer download saved over it) is the user's: the
// install leaves it, and reports why. Until then the file found at start is the one replaced.
TEST(ProgramInstaller, ReplacesOnlyTheFileFoundAtStart) {
  namespace fs = std::filesystem;
  testutil::TempDir d;
  const fs::path image = d / "Vesk.AppImage";
  std::ofstream(image, std::ios::binary) << platform::testing::this_machine_program("started");
  struct stat info{};
  ASSERT_EQ(::stat(image.c_str(), &info), 0);
  const platform::ProgramFile at_start{image, info.st_dev, info.st_ino, true};
  bool ended = false;
  Installer install = program_installer(at_start, {}, [&ended] { ended = true; });
  ASSERT_TRUE(program_replaceable(at_start));

  const std::string newer = platform::testing::this_machine_program("saved by the user");
  std::ofstream(d / "download", std::ios::binary) << newer;
  fs::rename(d / "download", image);
  EXPECT_FALSE(program_replaceable(at_start));
  auto installed = install(ReadyUpdate{"2.0.0", platform::testing::this_machine_program("2.0.0")},
                           /*restart=*/false);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("was replaced or removed while the program was running"),
            std::string::npos)
      << installed.error().text;
  EXPECT_EQ(content(image), newer);
  EXPECT_FALSE(ended);

  // A program file that could not be found at start gives that error at every install.
  Installer unknown = program_installer(fail("no program file", ErrorCode::other), {}, [] {});
  EXPECT_EQ(unknown(ReadyUpdate{}, false).error().text, "no program file");
  EXPECT_EQ(program_replaceable(fail("no program file", ErrorCode::other)).error().text,
            "no program file");
}

}  // namespace
}  // namespace bv::updates
