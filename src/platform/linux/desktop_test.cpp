#include "platform/desktop.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/poll_testutil.h"
#include "platform/linux/read_only_testutil.h"
#include "platform/linux/user_files.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

// GLib caches the user folders at first use, so they are pointed at a private folder before any
// test runs.
const fs::path kHome = [] {
  char tmpl[] = "/tmp/bv-desktop-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  // The system's folder of launcher entries exists from the start, as on a desktop, so that GLib
  // watches it for entries added later.
  fs::create_directories(home / "none/applications");
  return home;
}();

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The launcher must name a program that exists, or the desktop ignores the entry.
const fs::path kExe = [] {
  fs::path exe = kHome / "My Apps/brivano-vesk";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}();

struct RemoveHome {
  ~RemoveHome() { fs::remove_all(kHome); }
} remove_home;

LauncherInfo info() {
  return {.app_id = "com.example.desk",
          .product_name = "Brivano Vesk",
          .description = "The Brivano Vesk desktop app",
          .exe_path = kExe.string(),
          .icon_path = "/opt/icon.png"};
}

TEST(Desktop, ExecArgumentsAreQuotedForTheLauncher) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/app", R"("/usr/bin/app")"},
      {"/opt/My Apps/app", R"("/opt/My Apps/app")"},
      {R"(/a"b$c`d\e)", R"("/a\\"b\\$c\\`d\\\\e")"},
      {"/x/100%/app", R"("/x/100%%/app")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.quoted) << c.arg;
}

TEST(Desktop, SchemeHandlerIsWrittenAndMadeTheDefault) {
  auto first = register_url_scheme(info(), "brivano-vesk");
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(register_url_scheme(info(), "brivano-vesk"));  // again at every start
  fs::path file = kHome / "data/applications/com.example.desk.desktop";
  std::string entry = read(file);
  EXPECT_NE(entry.find("Exec=\"" + kExe.string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/brivano-vesk;\n"), std::string::npos);
  GAppInfo* handler = g_app_info_get_default_for_type("x-scheme-handler/brivano-vesk", FALSE);
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "com.example.desk.desktop");
  g_object_unref(handler);
}

// Which entry handles the links, and what becomes of the one in the user's folder. An installed
// copy: the system's entry under the program's name starts this program file, so the links go to
// it, and only the hidden entry that an earlier start wrote (marked, or in the exact text of the
// days before the mark) goes, as it would hide the package's entry from the menu. A user's copy
// of the same name (a menu editor's, hiding the program) comes first, as on the desktop, and
// stays. Without a package entry, an unmarked entry in the user's folder that runs this program
// is an install into the user's own prefix, kept as it is, hidden or not.
TEST(Desktop, TheEntryThatHandlesTheLinksIsTheInstalledOneWhenThereIsOne) {
  const fs::path system_apps = kHome / "none/applications";
  const fs::path user_apps = kHome / "data/applications";
  fs::create_directories(system_apps);
  fs::create_directories(user_apps);
  const std::string exec = desktop_exec_quote(kExe.string());
  const std::string packaged =
      "[Desktop Entry]\nType=Application\nName=Brivano Vesk\nExec=" + exec +
      " %u\nMimeType=x-scheme-handler/bv-{id};\n";
  enum After { removed, kept, written };
  struct Case {
    const char* id;
    std::string system_entry;  // empty: none
    std::string user_entry;    // before the start; empty: none
    After after;
    bool handled_by_system;
  } cases[] = {
      {"marked", packaged,
       "[Desktop Entry]\nType=Application\nName=Brivano Vesk\nExec=/build/brivano-vesk %u\n"
       "MimeType=x-scheme-handler/bv-marked;\nNoDisplay=true\nX-Brivano-Vesk-Own-Entry=true\n",
       removed, true},
      {"unmarked", packaged,
       "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Brivano Vesk\nComment=The Brivano "
       "Vesk desktop app\nExec=" +
           exec +
           " %u\nIcon=/opt/icon.png\nTerminal=false\nMimeType=x-scheme-handler/bv-unmarked;\n"
           "Categories=Game;\nNoDisplay=true\n",
       removed, true},
      {"menu-editor", packaged, packaged + "NoDisplay=true\n", kept, false},
      {"shown", packaged,
       "[Desktop Entry]\nType=Application\nName=Mine\nExec=/build/brivano-vesk %u\n"
       "MimeType=x-scheme-handler/bv-shown;\n",
       kept, false},
      {"none", packaged, "", removed, true},
      {"other-program",
       "[Desktop Entry]\nType=Application\nName=Brivano Vesk\nExec=/usr/bin/someone-else %u\n"
       "MimeType=x-scheme-handler/bv-other-program;\n",
       "", written, false},
      {"user-prefix", "", packaged, kept, false},
      {"user-prefix-hidden", "", packaged + "NoDisplay=true\n", kept, false},
  };
  auto handler_of = [](const std::string& mime) -> std::string {
    GAppInfo* handler = g_app_info_get_default_for_type(mime.c_str(), FALSE);
    if (!handler) return {};
    std::string file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(handler));
    g_object_unref(handler);
    return file;
  };
  auto with_id = [](std::string text, const std::string& id) {
    if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = std::string("com.example.") + c.id;
    const std::string scheme = std::string("bv-") + c.id;
    const std::string mime = "x-scheme-handler/" + scheme;
    const fs::path system_entry = system_apps / (id + ".desktop");
    const fs::path user_entry = user_apps / (id + ".desktop");
    const std::string before = with_id(c.user_entry, c.id);
    if (!c.system_entry.empty()) std::ofstream(system_entry) << with_id(c.system_entry, c.id);
    if (!before.empty()) std::ofstream(user_entry) << before;
    LauncherInfo installed = info();
    installed.app_id = id;
    for (int start = 0; start < 2; ++start) {
      auto registered = register_url_scheme(installed, scheme);
      ASSERT_TRUE(registered) << registered.error().text;
    }
    const LinkHandlerEntry handler = link_handler_entry(installed, scheme);
    EXPECT_EQ(handler.path, (c.handled_by_system ? system_entry : user_entry).string());
    EXPECT_EQ(handler.own, c.after == written);
    switch (c.after) {
      case removed:
        EXPECT_FALSE(fs::exists(user_entry));
        break;
      case kept:
        EXPECT_EQ(read(user_entry), before);
        break;
      case written:
        EXPECT_NE(read(user_entry).find("Exec=" + exec + " %u\n"), std::string::npos);
        EXPECT_NE(read(user_entry).find("NoDisplay=true\n"), std::string::npos);
        break;
    }
    EXPECT_NE(read(kHome / "config/mimeapps.list").find(mime + "=" + id + ".desktop"),
              std::string::npos);
    if (c.handled_by_system) {
      EXPECT_TRUE(testutil::poll_until([&] { return handler_of(mime) == system_entry.string(); }));
    }
  }
}

// Listed in XDG_DATA_DIRS, however spelled, the user's own data folder is still no system folder:
// the program's own entry there is never taken for a package's (which a start would remove and
// then fail to read), so every start writes or keeps it and succeeds.
TEST(Desktop, TheUsersDataFolderInXdgDataDirsIsNeverThePackages) {
  const std::string saved = std::getenv("XDG_DATA_DIRS");
  const fs::path user_entry = kHome / "data/applications/com.example.desk.desktop";
  fs::create_directories(user_entry.parent_path());
  fs::create_symlink(kHome / "data", kHome / "data-link");
  for (const fs::path& listed : {kHome / "data", kHome / "data/", kHome / "data-link"}) {
    SCOPED_TRACE(listed);
    ::setenv("XDG_DATA_DIRS", (listed.string() + ":" + saved).c_str(), 1);
    fs::remove(user_entry);
    for (int start = 0; start < 3; ++start) {
      auto registered = register_url_scheme(info(), "brivano-vesk");
      ASSERT_TRUE(registered) << start << ": " << registered.error().text;
      const LinkHandlerEntry handler = link_handler_entry(info(), "brivano-vesk");
      EXPECT_EQ(handler.path, user_entry.string());
      EXPECT_TRUE(handler.own);
      EXPECT_NE(read(user_entry).find("X-Brivano-Vesk-Own-Entry=true\n"), std::string::npos);
    }
  }
  ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  fs::remove(kHome / "data-link");
}

TEST(Desktop, AutostartEntryFollowsEnableAndDisable) {
  ASSERT_TRUE(autostart_disable(info()));
  EXPECT_FALSE(*autostart_is_enabled(info()));
  ASSERT_TRUE(autostart_enable(info()));
  EXPECT_TRUE(*autostart_is_enabled(info()));
  EXPECT_NE(read(kHome / "config/autostart/Brivano Vesk.desktop")
                .find("Exec=\"" + kExe.string() + "\"\n"),
            std::string::npos);
  ASSERT_TRUE(autostart_disable(info()));
  EXPECT_FALSE(*autostart_is_enabled(info()));
}

TEST(Desktop, AutostartEntryKeptAsALinkIsReadAndWrittenThroughIt) {
  const fs::path dir = kHome / "config/autostart";
  const fs::path entry = dir / "Brivano Vesk.desktop";
  const fs::path kept = kHome / "dotfiles/autostart.desktop";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_directories(kept.parent_path());
  // The program's own entry, kept switched off in the user's store.
  std::ofstream(kept) << "[Desktop Entry]\nExec=" << desktop_exec_quote(kExe.string())
                      << "\nX-GNOME-Autostart-enabled=false\n";
  fs::create_symlink(kept, entry);
  EXPECT_FALSE(*autostart_is_enabled(info()));
  ASSERT_TRUE(autostart_enable(info()));
  EXPECT_TRUE(fs::is_symlink(entry));
  EXPECT_TRUE(*autostart_is_enabled(info()));
  EXPECT_NE(read(kept).find("Exec=\"" + kExe.string() + "\"\n"), std::string::npos);

  // The launcher entry of the link handler too.
  const fs::path launcher = kHome / "data/applications/com.example.desk.desktop";
  const fs::path kept_launcher = kHome / "dotfiles/launcher.desktop";
  fs::create_directories(launcher.parent_path());
  fs::remove(launcher);
  std::ofstream(kept_launcher) << "[Desktop Entry]\nX-Brivano-Vesk-Own-Entry=true\n";
  fs::create_symlink(kept_launcher, launcher);
  ASSERT_TRUE(register_url_scheme(info(), "brivano-vesk"));
  EXPECT_TRUE(fs::is_symlink(launcher));
  EXPECT_NE(read(kept_launcher).find("MimeType=x-scheme-handler/brivano-vesk;"), std::string::npos);
  fs::remove(launcher);
  fs::remove_all(dir);
}

TEST(Desktop, ALauncherEntryBehindALinkNeverStopsTheStartWhenNothingNeedsWriting) {
  const fs::path launcher = kHome / "data/applications/com.example.desk.desktop";
  auto inode_of = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  // An entry that already says what would be written is not written again: neither replaced (its
  // file stays the same one) nor touched (its time stays the one set here, long ago).
  auto file_of = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::pair(st.st_ino, st.st_mtim.tv_sec);
  };
  const fs::path autostart = kHome / "config/autostart/Brivano Vesk.desktop";
  ASSERT_TRUE(register_url_scheme(info(), "brivano-vesk"));
  ASSERT_TRUE(autostart_enable(info()));
  for (const fs::path& p : {launcher, autostart}) {
    const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
  }
  const auto launcher_file = file_of(launcher), autostart_file = file_of(autostart);
  ASSERT_TRUE(register_url_scheme(info(), "brivano-vesk"));
  ASSERT_TRUE(autostart_enable(info()));
  EXPECT_EQ(file_of(launcher), launcher_file);
  EXPECT_EQ(file_of(autostart), autostart_file);
  EXPECT_EQ(launcher_file.second, 1'000'000'000);
  fs::remove(autostart);

  // The user's store already holds the entry: it is not written again (its file stays the same
  // one), so a store the program may not write never matters.
  const fs::path store = kHome / "store/com.example.desk.desktop";
  fs::create_directories(store.parent_path());
  fs::rename(launcher, store);
  fs::create_symlink(store, launcher);
  const auto inode = inode_of(store);
  auto unchanged = register_url_scheme(info(), "brivano-vesk");
  ASSERT_TRUE(unchanged) << unchanged.error().text;
  EXPECT_EQ(inode_of(store), inode);
  EXPECT_TRUE(fs::is_symlink(launcher));

  // A link to nothing (its folder gone) is replaced by the entry.
  fs::remove_all(store.parent_path());
  auto replaced = register_url_scheme(info(), "brivano-vesk");
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_FALSE(fs::is_symlink(launcher));
  EXPECT_NE(read(launcher).find("MimeType=x-scheme-handler/brivano-vesk;"), std::string::npos);

  // An entry that differs and cannot be written is an error that names it and says why. Here
  // the name of the temporary file beside it is too long for any file system.
  const fs::path unwritable = kHome / "store" / (std::string(240, 'n') + ".desktop");
  fs::create_directories(unwritable.parent_path());
  std::ofstream(unwritable) << "[Desktop Entry]\nExec=old\nX-Brivano-Vesk-Own-Entry=true\n";
  fs::remove(launcher);
  fs::create_symlink(unwritable, launcher);
  auto refused = register_url_scheme(info(), "brivano-vesk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Could not write " + launcher.string() + ", a link to " +
                                      unwritable.string() + ": File name too long (os error 36)");
  EXPECT_EQ(read(unwritable), "[Desktop Entry]\nExec=old\nX-Brivano-Vesk-Own-Entry=true\n");
  fs::remove(launcher);
  fs::remove_all(unwritable.parent_path());
}

// A link at an entry's name is written through only to an entry of the program's own: one that
// starts this program or carries the program's mark. Whatever else it leads to (another
// program's entry, a document outside the home folder, a file of the kernel's, a folder) stays as
// it is, and the link itself gives way to the entry, with one line. An entry of the program's own
// that may not be written stays as it is too, with one line, and that is no failure.
TEST(Desktop, ALinkIsWrittenThroughOnlyToAnEntryOfTheProgramsOwn) {
  char tmpl[] = "/tmp/bv-outside-XXXXXX";
  const fs::path outside = ::mkdtemp(tmpl);
  const std::string exec = desktop_exec_quote(kExe.string());
  const fs::path other_program = outside / "org.example.Other.desktop";
  std::ofstream(other_program) << "[Desktop Entry]\nType=Application\nName=Other\n"
                                  "Exec=/usr/bin/other %u\nMimeType=x-scheme-handler/other;\n"
                                  "X-GNOME-Autostart-enabled=true\n";
  const fs::path document = outside / "notes.txt";
  std::ofstream(document) << "Meeting notes\n[Desktop Entry]\n";
  const fs::path commented = outside / "kept.desktop";
  std::ofstream(commented) << "# my entry\n\n  [Desktop Entry]\nExec=" << exec << " --old\n";
  const fs::path marked = outside / "marked.desktop";
  std::ofstream(marked)
      << "[Desktop Entry]\nExec=/old/brivano-vesk\nX-Brivano-Vesk-Own-Entry=true\n";
  testutil::ReadOnlyStore store;
  const fs::path read_only = store.dir() / "kept.desktop";
  std::ofstream(read_only) << "[Desktop Entry]\nType=Application\nName=Brivano Vesk\nExec=" << exec
                           << " --old %u\nX-Brivano-Vesk-Own-Entry=true\n";
  const fs::path bare = store.dir() / "bare.desktop";  // no type: no application for GLib
  std::ofstream(bare) << "[Desktop Entry]\nExec=old\nX-Brivano-Vesk-Own-Entry=true\n";
  const bool sealed = store.seal();
  const fs::path kernel_file = "/sys/kernel/uevent_seqnum";
  const fs::path launcher = kHome / "data/applications/com.example.desk.desktop";
  const fs::path autostart = kHome / "config/autostart/Brivano Vesk.desktop";
  fs::create_directories(launcher.parent_path());
  fs::create_directories(autostart.parent_path());

  enum Outcome { replaced, through, left };
  struct Case {
    fs::path target;
    Outcome outcome;
    std::string why;  // the line's reason
  } cases[] = {
      {other_program, replaced, "which is the launcher entry of another program"},
      {document, replaced, "which is no launcher entry"},
      {kernel_file, replaced, "which is no launcher entry"},
      {outside, replaced, "which cannot be read as one ({entry} is not a regular file)"},
      {commented, through, ""},
      {marked, through, ""},
      {read_only, left, store.reason()},
  };
  struct Writer {
    fs::path entry;
    Result<void> (*write)();
  } writers[] = {
      {launcher, [] { return register_url_scheme(info(), "brivano-vesk"); }},
      {autostart, [] { return autostart_enable(info()); }},
  };
  for (const Writer& w : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(w.entry.string() + " -> " + c.target.string());
      if (!fs::exists(c.target)) continue;
      if (c.outcome == left && !sealed) {
        // A superuser that may not mount has no file it cannot write: nothing to try here.
        std::cerr << "not tried: no read-only store can be made here\n";
        continue;
      }
      const std::string before = read(c.target);
      fs::remove(w.entry);
      fs::create_symlink(c.target, w.entry);
      ::testing::internal::CaptureStderr();
      auto written = w.write();
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(written) << written.error().text;
      std::string why = c.why;
      if (auto at = why.find("{entry}"); at != std::string::npos) {
        why.replace(at, 7, w.entry.string());
      }
      switch (c.outcome) {
        case through:
          EXPECT_TRUE(fs::is_symlink(w.entry));
          EXPECT_NE(read(c.target).find("Exec=" + exec), std::string::npos);
          EXPECT_NE(read(c.target).find("X-Brivano-Vesk-Own-Entry=true\n"), std::string::npos);
          EXPECT_EQ(said, "");
          std::ofstream(c.target) << before;
          break;
        case left:
          EXPECT_TRUE(fs::is_symlink(w.entry));
          EXPECT_EQ(read(c.target), before);
          EXPECT_EQ(said, "The launcher entry " + w.entry.string() + " is a link to " +
                              c.target.string() +
                              ", which differs from the program's entry and may not be written (" +
                              why + "): it is left as it is\n");
          break;
        case replaced:
          EXPECT_FALSE(fs::is_symlink(w.entry));
          EXPECT_NE(read(w.entry).find("Exec=" + exec), std::string::npos);
          EXPECT_EQ(read(c.target), before);
          EXPECT_EQ(said, "The launcher entry " + w.entry.string() + " was a link to " +
                              c.target.string() + ", " + why +
                              ": that file is left as it is, and the link is replaced by the "
                              "entry\n");
          break;
      }
    }
    fs::remove(w.entry);
  }

  // Even when the desktop could not take it for an application, the read-only entry only costs
  // the links, with a line: the start goes on.
  if (sealed) {
    fs::create_symlink(bare, launcher);
    ::testing::internal::CaptureStderr();
    auto registered = register_url_scheme(info(), "brivano-vesk");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(registered) << registered.error().text;
    EXPECT_NE(said.find("Could not read the launcher entry " + launcher.string() + ", a link to " +
                        bare.string() + ": the links are not registered\n"),
              std::string::npos)
        << said;
    fs::remove(launcher);
  }
  fs::remove_all(outside);
}

TEST(Desktop, APipeWhereGLibLooksForDefaultApplicationsIsRefusedAtOnce) {
  // GLib would open it with a blocking open on the calling thread and wait for a writer.
  const fs::path list = kHome / "config/mimeapps.list";
  fs::create_directories(list.parent_path());
  fs::remove(list);
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  auto refused = register_url_scheme(info(), "brivano-vesk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Could not register the brivano-vesk links: " + list.string() +
                                      " is not a regular file");
  EXPECT_EQ(open_in_browser("https://example.test/").error().text,
            list.string() + " is not a regular file");
  EXPECT_TRUE(fs::is_fifo(list));
  fs::remove(list);

  // Any launcher entry that GLib may read on the way is looked at too.
  const fs::path other = kHome / "data/applications/other.desktop";
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  EXPECT_EQ(open_in_browser("https://example.test/").error().text,
            other.string() + " is not a regular file");
  fs::remove(other);
  ASSERT_TRUE(register_url_scheme(info(), "brivano-vesk"));
}

TEST(Desktop, WhatTheToolkitOpensByNameIsLookedAtFirst) {
  // Settings, bookmarks, cursors and font caches: a pipe at any of them is named at once, never
  // opened.
  const fs::path settings = kHome / "config/gtk-3.0/settings.ini";
  const fs::path bookmarks = kHome / "config/gtk-3.0/bookmarks";
  const fs::path cursor = kHome / ".icons/Theme/cursors/left_ptr";
  const fs::path font_cache = kHome / "cache/fontconfig/0123-le64.cache-8";
  // The input method reads its compose table when the first window takes keys, in a thread of
  // its own, and its compiled copy by a name it makes.
  const fs::path compose = kHome / "config/gtk-3.0/Compose";
  const fs::path x_compose = kHome / ".XCompose";
  const fs::path compose_cache = kHome / "cache/gtk-3.0/compose/0f1e2d3c";
  const fs::path compose_elsewhere = kHome / "elsewhere/Compose";
  ::setenv("XCOMPOSEFILE", compose_elsewhere.c_str(), 1);
  // The chooser draws the user's copy of a sidebar icon on the main thread.
  const fs::path icon = kHome / "data/icons/Adwaita/16x16/places/user-home-symbolic.symbolic.png";
  for (const fs::path& p :
       {settings, bookmarks, cursor, font_cache, compose_cache, compose_elsewhere, icon}) {
    fs::create_directories(p.parent_path());
  }
  std::ofstream(settings) << "[Settings]\n";
  std::ofstream(bookmarks) << "file:///tmp\n";
  std::ofstream(icon) << "png";
  ASSERT_TRUE(check_user_files(toolkit_files()));
  ASSERT_TRUE(check_user_files(folder_chooser_files()));
  struct Case {
    fs::path pipe;
    UserFiles (*files)();
  } cases[] = {{settings, toolkit_files},          {cursor, toolkit_files},
               {font_cache, toolkit_files},        {compose, toolkit_files},
               {x_compose, toolkit_files},         {compose_cache, toolkit_files},
               {compose_elsewhere, toolkit_files}, {bookmarks, folder_chooser_files},
               {icon, folder_chooser_files}};
  for (const auto& c : cases) {
    fs::remove(c.pipe);
    ASSERT_EQ(::mkfifo(c.pipe.c_str(), 0600), 0);
    auto refused = check_user_files(c.files());
    ASSERT_FALSE(refused) << c.pipe;
    EXPECT_EQ(refused.error().text, c.pipe.string() + " is not a regular file");
    fs::remove(c.pipe);
  }
  // An endless device there is refused as well: the table is read whole.
  fs::create_symlink("/dev/zero", x_compose);
  EXPECT_EQ(check_user_files(toolkit_files()).error().text,
            x_compose.string() + " is not a regular file");
  fs::remove(x_compose);
  ::unsetenv("XCOMPOSEFILE");
  fs::remove_all(kHome / "config/gtk-3.0");
  fs::remove_all(kHome / ".icons");
  fs::remove_all(kHome / "data/icons");
  fs::remove_all(kHome / "elsewhere");
  fs::remove_all(kHome / "cache/fontconfig");
  fs::remove_all(kHome / "cache/gtk-3.0");
}

TEST(Desktop, WhatWouldHoldTheStartIsRefusedWhereverTheLibraryFindsIt) {
  // Each name that the toolkit's libraries open as they start, or find in a folder they read
  // whole, with a pipe or an endless device there: refused, named, never opened.
  const fs::path outside = kHome / "outside";
  fs::create_directories(outside);
  const fs::path pipe = outside / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path fonts = kHome / "data/fonts";
  struct Case {
    fs::path at;
    fs::path target;  // empty: a pipe at `at` itself
    fs::path named;   // what the refusal names
  } cases[] = {
      {kHome / ".Xauthority", {}, kHome / ".Xauthority"},
      {kHome / ".Xauthority", pipe, kHome / ".Xauthority"},
      {kHome / ".Xauthority", "/dev/zero", kHome / ".Xauthority"},
      {kHome / "config/fontconfig/conf.d/10-x.conf",
       {},
       kHome / "config/fontconfig/conf.d/10-x.conf"},
      {kHome / "config/fontconfig/conf.d/10-x.conf", "/dev/zero",
       kHome / "config/fontconfig/conf.d/10-x.conf"},
      {kHome / ".fonts.conf.d/10-x.conf", {}, kHome / ".fonts.conf.d/10-x.conf"},
      // A folder at the settings file is read as a folder of settings.
      {kHome / "config/fontconfig/fonts.conf/20-y.conf",
       {},
       kHome / "config/fontconfig/fonts.conf/20-y.conf"},
      {kHome / "config/fontconfig/conf.d/30-d.conf/40-e.conf",
       {},
       kHome / "config/fontconfig/conf.d/30-d.conf/40-e.conf"},
      {fonts / "a/b/c/font.ttf", {}, fonts / "a/b/c/font.ttf"},
      {kHome / ".fonts/no-extension", {}, kHome / ".fonts/no-extension"},
      // A linked folder is walked as fontconfig walks it.
      {fonts / "linked", outside, fonts / "linked/pipe"},
      {kHome / "data/applications/sub/tools.desktop",
       {},
       kHome / "data/applications/sub/tools.desktop"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.at.parent_path());
    if (c.target.empty()) {
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0) << c.at;
    } else {
      fs::create_symlink(c.target, c.at);
    }
    const UserFiles files = c.at.string().find("applications") != std::string::npos
                                ? application_registry_files()
                                : toolkit_files();
    auto refused = check_user_files(files);
    ASSERT_FALSE(refused) << c.at;
    EXPECT_EQ(refused.error().text, c.named.string() + " is not a regular file");
    fs::remove(c.at);
  }
  fs::remove_all(kHome / ".fonts");
  fs::remove_all(kHome / ".fonts.conf.d");
  fs::remove_all(fonts);
  fs::remove_all(kHome / "config/fontconfig");
  fs::remove_all(kHome / "data/applications/sub");
  fs::remove_all(outside);
}

TEST(Desktop, WhatTheLibrariesReadOrSkipIsNotRefused) {
  // Folders where a file is looked for, names the library passes over, pipes in folders it never
  // reads, and a loop of linked folders.
  const fs::path fonts = kHome / "data/fonts";
  for (const fs::path& dir :
       {kHome / "config/fontconfig/fonts.conf", kHome / "config/gtk-3.0/gtk.css",
        kHome / "data/applications/tools.desktop", kHome / "config/fontconfig/conf.d/sub",
        fonts / ".hidden", kHome / ".icons/Theme/48x48/apps"}) {
    fs::create_directories(dir);
  }
  for (const fs::path& p :
       {kHome / "config/fontconfig/conf.d/x.conf", kHome / "config/fontconfig/conf.d/10-x.txt",
        kHome / "config/fontconfig/conf.d/sub/10-x.conf", fonts / ".hidden/font.ttf",
        fonts / ".dot.ttf", kHome / "data/applications/notes",
        kHome / ".icons/Theme/48x48/apps/a.png"}) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  }
  fs::create_symlink(fonts, fonts / "loop");
  fs::create_symlink(kHome / "nothing", fonts / "dangling.ttf");
  std::ofstream(fonts / "font.ttf") << "font";
  EXPECT_TRUE(check_user_files(toolkit_files()));
  EXPECT_TRUE(check_user_files(application_registry_files()));
  ASSERT_TRUE(register_url_scheme(info(), "brivano-vesk"));
  fs::remove_all(fonts);
  fs::remove_all(kHome / "config/fontconfig");
  fs::remove_all(kHome / "config/gtk-3.0");
  fs::remove_all(kHome / "data/applications/tools.desktop");
  fs::remove(kHome / "data/applications/notes");
  fs::remove_all(kHome / ".icons");
}

TEST(Desktop, APipeAtTheAutostartEntryIsAnsweredAtOnce) {
  // Nobody writes into the pipe: a blocking open would wait for good.
  const fs::path dir = kHome / "config/autostart";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path entry = dir / "Brivano Vesk.desktop";
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  auto enabled = autostart_is_enabled(info());
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text,
            "Could not read the autostart entry: " + entry.string() + " is not a regular file");
  EXPECT_FALSE(autostart_enable(info()));
  EXPECT_TRUE(fs::is_fifo(entry));
  fs::remove_all(dir);
}

TEST(Desktop, LegacyStartupEntryMovesToTheProductName) {
  fs::path dir = kHome / "config/autostart";
  fs::path legacy = dir / "brivano-vesk.desktop";
  fs::path current = dir / "Brivano Vesk.desktop";
  fs::remove_all(dir);

  // Nothing to move: nothing is written, not even the folder.
  ASSERT_TRUE(rename_startup_entry("brivano-vesk", "Brivano Vesk"));
  EXPECT_FALSE(fs::exists(dir));

  // Only the legacy entry: it moves with its content (and so its enabled state).
  fs::create_directories(dir);
  std::ofstream(legacy) << "[Desktop Entry]\nExec=old\nX-GNOME-Autostart-enabled=false\n";
  ASSERT_TRUE(rename_startup_entry("brivano-vesk", "Brivano Vesk"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(read(current).find("Exec=old"), std::string::npos);
  EXPECT_FALSE(*autostart_is_enabled(info()));

  // Both: the current entry wins and the legacy one goes.
  std::ofstream(legacy) << "[Desktop Entry]\nExec=older\n";
  ASSERT_TRUE(rename_startup_entry("brivano-vesk", "Brivano Vesk"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(read(current).find("Exec=old\n"), std::string::npos);
}

TEST(Desktop, BrowserGetsTheUrlAsOneArgumentWithoutAShell) {
  fs::path out = kHome / "browser-args";
  fs::path script = kHome / "fake-browser.sh";
  // Written aside and renamed, so that the test never reads a half-written file.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << ".part && mv "
                        << out.string() << ".part " << out.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  LauncherInfo browser{
      .app_id = "fake-browser", .product_name = "Fake browser", .exe_path = script.string()};
  ASSERT_TRUE(register_url_scheme(browser, "https"));
  // GIO learns of a new launcher entry from a file monitor on its own thread, some time after
  // the write: wait until it takes the fake browser as the https handler.
  ASSERT_TRUE(testutil::poll_until([] {
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https");
    const char* id = handler ? g_app_info_get_id(handler) : nullptr;
    const bool ours = id && std::string_view(id) == "fake-browser.desktop";
    if (handler) g_object_unref(handler);
    return ours;
  }));
  std::string url = "https://example.test/a?b=1&c=$(touch%20x);d";
  auto opened = open_in_browser(url);
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_TRUE(testutil::poll_until([&] { return fs::exists(out); }));
  EXPECT_EQ(read(out), url + "\n");
}

}  // namespace
}  // namespace bv::platform
