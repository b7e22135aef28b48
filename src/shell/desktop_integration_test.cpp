#include "shell/desktop_integration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "platform/linux/read_only_testutil.h"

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

// The program that the entries start, as its launcher information names it.
platform::LauncherInfo launcher(const DataHome& home) {
  const fs::path exe = home.dir / "bin/brivano-vesk";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  return {.app_id = "com.example.app", .product_name = "Brivano Vesk", .exe_path = exe.string()};
}

TEST(UrlCapabilities, TheLauncherEntryMustHandleTheScheme) {
  DataHome home;
  const platform::LauncherInfo info = launcher(home);
  const fs::path entry = home.dir / "applications/com.example.app.desktop";
  EXPECT_EQ(register_url_capabilities(info, "brivano-vesk").error().text,
            "The launcher entry for links is missing: " + entry.string());
  struct Case {
    std::string entry;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"[Desktop Entry]\nExec='/opt/app' %u\nMimeType=x-scheme-handler/brivano-vesk;\n", true},
           {"[Desktop Entry]\nMimeType=x-scheme-handler/brivano-vesk;\n", false},
           {"[Desktop Entry]\nExec=app %u\nMimeType=x-scheme-handler/other;\n", false},
       }) {
    home.write_entry(c.entry);
    EXPECT_EQ(bool(register_url_capabilities(info, "brivano-vesk")), c.ok) << c.entry;
  }
}

// The entry checked is the one that handles the links (platform::link_handler_entry): the first
// system folder's entry of the program when there is one, or the user's, but never the user's
// own folder taken for a system one. A link that the user keeps to a read-only file is only
// reported.
TEST(UrlCapabilities, TheEntryCheckedIsTheOneThatHandlesTheLinks) {
  DataHome home;
  const platform::LauncherInfo info = launcher(home);
  const std::optional<std::string> saved =
      getenv("XDG_DATA_DIRS") ? std::optional<std::string>(getenv("XDG_DATA_DIRS")) : std::nullopt;
  const fs::path first = home.dir / "first", second = home.dir / "second";
  const fs::path user = home.dir / "applications/com.example.app.desktop";
  const std::string ours =
      "[Desktop Entry]\nExec=" + info.exe_path + " %u\nMimeType=x-scheme-handler/brivano-vesk;\n";
  const std::string other_scheme =
      "[Desktop Entry]\nExec=" + info.exe_path + " %u\nMimeType=x-scheme-handler/other;\n";
  auto put = [](const fs::path& dir, const std::string& text) {
    fs::create_directories(dir / "applications");
    std::ofstream(dir / "applications/com.example.app.desktop") << text;
  };
  testutil::ReadOnlyStore store;
  std::ofstream(store.dir() / "entry.desktop") << other_scheme;
  const bool sealed = store.seal();
  struct Case {
    const char* name;
    std::string data_dirs;
    std::string first, second, user;  // the entries there; empty: none
    bool user_links_to_store;
    std::string error;  // empty: the check passes
  } cases[] = {
      {"only the second folder's", first.string() + ":relative:" + second.string(), "", ours, "",
       false, ""},
      {"the first folder's hides the second's", first.string() + ":" + second.string(),
       other_scheme, ours, "", false, "The launcher entry for links is missing: " + user.string()},
      {"the user's copy comes first", first.string(), ours, "", other_scheme, false,
       "The launcher entry " + user.string() + " does not handle brivano-vesk links"},
      {"the user's folder is not the package's", home.dir.string() + ":" + first.string(), "", "",
       ours, false, ""},
      {"a read-only copy is only reported", first.string(), "", "", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user_links_to_store && !sealed) {
      // A superuser that may not mount has no file it cannot write: nothing to try here.
      std::cerr << "not tried: no read-only store can be made here\n";
      continue;
    }
    fs::remove_all(first);
    fs::remove_all(second);
    fs::remove(user);
    setenv("XDG_DATA_DIRS", c.data_dirs.c_str(), 1);
    if (!c.first.empty()) put(first, c.first);
    if (!c.second.empty()) put(second, c.second);
    if (!c.user.empty()) home.write_entry(c.user);
    if (c.user_links_to_store) fs::create_symlink(store.dir() / "entry.desktop", user);
    ::testing::internal::CaptureStderr();
    auto checked = register_url_capabilities(info, "brivano-vesk");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(checked ? "" : checked.error().text, c.error);
    EXPECT_EQ(said, c.user_links_to_store ? "The launcher entry " + user.string() +
                                                " does not handle brivano-vesk links\n"
                                          : "");
  }
  fs::remove(user);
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
