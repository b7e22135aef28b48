#include "shell/desktop_integration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace bv::shell {
namespace {
namespace fs = std::filesystem;

// A private data folder for the launcher entry, restored afterwards.
struct DataHome {
  DataHome() {
    char pattern[] = "/tmp/bv-desktop-XXXXXX";
    dir = mkdtemp(pattern);
    if (const char* old = getenv("XDG_DATA_HOME")) saved = old;
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() {
    if (saved) {
      setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(dir);
  }
  void write_entry(const std::string& text) {
    fs::create_directories(dir / "applications");
    std::ofstream(dir / "applications" / "com.example.app.desktop") << text;
  }
  fs::path dir;
  std::optional<std::string> saved;
};

TEST(UrlCapabilities, TheLauncherEntryMustHandleTheScheme) {
  DataHome home;
  EXPECT_EQ(launcher_entry_path("com.example.app"),
            home.dir / "applications" / "com.example.app.desktop");
  struct Case {
    std::string entry;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"", false},
           {"[Desktop Entry]\nExec='/opt/app' %u\nMimeType=x-scheme-handler/brivano-vesk;\n", true},
           {"[Desktop Entry]\nMimeType=x-scheme-handler/brivano-vesk;\n", false},
           {"[Desktop Entry]\nExec=app %u\nMimeType=x-scheme-handler/other;\n", false},
       }) {
    if (!c.entry.empty()) home.write_entry(c.entry);
    EXPECT_EQ(bool(register_url_capabilities("com.example.app", "brivano-vesk")), c.ok) << c.entry;
  }
}

TEST(UrlCapabilities, WithoutAnEntryOfTheUsersTheFirstInstalledOneIsChecked) {
  DataHome home;
  const std::optional<std::string> saved =
      getenv("XDG_DATA_DIRS") ? std::optional<std::string>(getenv("XDG_DATA_DIRS")) : std::nullopt;
  const fs::path first = home.dir / "first", second = home.dir / "second";
  setenv("XDG_DATA_DIRS", (first.string() + ":relative:" + second.string()).c_str(), 1);
  EXPECT_EQ(installed_launcher_entry_paths("com.example.app"),
            (std::vector<fs::path>{first / "applications/com.example.app.desktop",
                                   second / "applications/com.example.app.desktop"}));
  auto put = [](const fs::path& dir, const std::string& text) {
    fs::create_directories(dir / "applications");
    std::ofstream(dir / "applications/com.example.app.desktop") << text;
  };
  EXPECT_EQ(register_url_capabilities("com.example.app", "brivano-vesk").error().text,
            "The launcher entry for links is missing: " +
                launcher_entry_path("com.example.app").string());
  put(second, "[Desktop Entry]\nExec=/usr/bin/app %u\nMimeType=x-scheme-handler/brivano-vesk;\n");
  EXPECT_TRUE(register_url_capabilities("com.example.app", "brivano-vesk"));
  // The first folder's entry hides the second's, as on the desktop.
  put(first, "[Desktop Entry]\nExec=/usr/bin/app %u\nMimeType=x-scheme-handler/other;\n");
  EXPECT_FALSE(register_url_capabilities("com.example.app", "brivano-vesk"));
  // The user's own entry comes first of all.
  home.write_entry("[Desktop Entry]\nExec=app %u\nMimeType=x-scheme-handler/brivano-vesk;\n");
  EXPECT_TRUE(register_url_capabilities("com.example.app", "brivano-vesk"));
  if (saved) {
    setenv("XDG_DATA_DIRS", saved->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_DIRS");
  }
}

TEST(IconFiles, WrittenOnceAndReplacedWhenTheyDiffer) {
  DataHome home;
  const fs::path dir = home.dir / "icons";
  auto paths = write_icon_files(dir, {{"16x16.png", "one"}, {"32x32.png", "two"}});
  ASSERT_TRUE(paths) << paths.error().text;
  EXPECT_EQ(*paths, (std::vector<std::string>{dir / "16x16.png", dir / "32x32.png"}));
  auto again = write_icon_files(dir, {{"16x16.png", "three"}});
  ASSERT_TRUE(again);
  std::ifstream in(dir / "16x16.png");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "three");
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();  // no temporary file left
  }

  // What stands at an icon's name and is no file (a pipe, never opened) is kept aside.
  fs::remove(dir / "16x16.png");
  ASSERT_EQ(::mkfifo((dir / "16x16.png").c_str(), 0600), 0);
  ASSERT_TRUE(write_icon_files(dir, {{"16x16.png", "four"}}));
  EXPECT_TRUE(fs::is_fifo(dir / "16x16.png.damaged"));
  EXPECT_TRUE(fs::is_regular_file(dir / "16x16.png"));
}

}  // namespace
}  // namespace bv::shell
