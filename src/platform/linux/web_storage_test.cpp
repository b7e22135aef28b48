/*
 * Runs the Linux web-storage clean-up on real temporary folders, with pipes made by mkfifo, links
 * to a device, to a file and to nothing, and rights taken away. It checks which entries are moved,
 * the names they get and what stays. A third test checks what carry_over_local_storage moves,
 * leaves and reports between an old and a new local storage folder.
 */
#include "platform/linux/web_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/temp_dir_testutil.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

// The results are compared index by index against the expected list, so the test also fixes their
// order: the data folder's entries first, and "own" before "site".
TEST(WebStorage, WhatWouldHoldTheEngineIsSetAsideAndTheRestIsLeft) {
  testutil::TempDir tmp("bv-web-storage");
  const fs::path data = tmp / "data/webview";
  const fs::path cache = tmp / "cache-elsewhere/webview";
  const fs::path own_salt = cache / "own/WebKitCache/Version 17/salt";
  const fs::path site_salt = data / "site/storage/salt";
  const fs::path keys_salt = data / "own/mediakeys/v1/salt";
  const fs::path record = cache / "site/WebKitCache/Version 17/Records/p/Resource/0123abcd";
  for (const fs::path& p : {own_salt, site_salt, keys_salt, record}) {
    fs::create_directories(p.parent_path());
  }
  // The cache folder reached through a link of the user's, as a cache on another disk is.
  fs::create_directories(tmp / "cache");
  // The cache is passed through this link, and the expected paths keep the link's name rather than
  // cache-elsewhere, so results are named through the path given.
  fs::create_symlink(cache, tmp / "cache/webview");

  ASSERT_EQ(::mkfifo(own_salt.c_str(), 0600), 0);
  // A link to a device is reported as leading to one, not as being one, and the link itself is
  // what moves, as the is_symlink check on site_salt.damaged shows.
  fs::create_symlink("/dev/zero", site_salt);
  // A copy kept by an earlier start is never looked at again, and never replaced.
  ASSERT_EQ(::mkfifo((keys_salt.string() + ".damaged").c_str(), 0600), 0);
  // With salt.damaged already taken, this pipe must go to salt.damaged.2.
  ASSERT_EQ(::mkfifo(keys_salt.c_str(), 0600), 0);
  // What the engine can use: its files, a link to a file, a link to nothing (made anew through).
  std::ofstream(record) << "record";
  const fs::path held_record = record.parent_path() / "4567cdef";
  // A pipe among the cache records is still set aside; only the record files' rights are exempt
  // there.
  ASSERT_EQ(::mkfifo(held_record.c_str(), 0600), 0);
  std::ofstream(tmp / "outside.sqlite") << "db";
  fs::create_symlink(tmp / "outside.sqlite", data / "own/cookies.sqlite");
  fs::create_symlink(tmp / "gone", data / "site/cookies.sqlite");

  // tmp/missing does not exist and adds no entry.
  const std::vector<SetAside> found =
      set_aside_unusable_web_files({data, tmp / "cache/webview", tmp / "missing"});
  struct Expected {
    fs::path path;
    std::string why;
    fs::path moved_to;
  };
  const std::vector<Expected> expected = {
      {keys_salt, "is a pipe", keys_salt.string() + ".damaged.2"},
      {site_salt, "leads to a device", site_salt.string() + ".damaged"},
      {tmp / "cache/webview/own/WebKitCache/Version 17/salt", "is a pipe",
       tmp / "cache/webview/own/WebKitCache/Version 17/salt.damaged"},
      // Below the cache's records only the rights go unlooked at.
      {tmp / "cache/webview/site/WebKitCache/Version 17/Records/p/Resource/4567cdef", "is a pipe",
       tmp / "cache/webview/site/WebKitCache/Version 17/Records/p/Resource/4567cdef.damaged"},
  };
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].path, expected[i].path);
    EXPECT_EQ(found[i].why, expected[i].why);
    ASSERT_TRUE(found[i].moved_to) << found[i].moved_to.error().text;
    EXPECT_EQ(*found[i].moved_to, expected[i].moved_to);
    // symlink_status looks at the name itself, so a link left at the old name would also count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(found[i].path)));
  }
  // The copy kept by the earlier start is still the same pipe and was not overwritten.
  EXPECT_TRUE(fs::is_fifo(keys_salt.string() + ".damaged"));
  EXPECT_TRUE(fs::is_symlink(site_salt.string() + ".damaged"));
  EXPECT_TRUE(fs::is_regular_file(record));
  EXPECT_TRUE(fs::is_symlink(data / "own/cookies.sqlite"));
  EXPECT_TRUE(fs::is_symlink(data / "site/cookies.sqlite"));
  // found[1] is site_salt, so this pins the wording used for a moved entry.
  EXPECT_EQ(set_aside_line(found[1]),
            "The web views' file " + site_salt.string() + " leads to a device and was moved to " +
                site_salt.string() + ".damaged; the web views make it anew.");

  // A second start finds nothing more to do.
  EXPECT_TRUE(set_aside_unusable_web_files({data, tmp / "cache/webview"}).empty());
}

TEST(WebStorage, WhatTheProgramMayNotReadOrWriteIsSetAside) {
  // Root passes the permission checks this test relies on, so no entry would count as unusable.
  if (::geteuid() == 0) GTEST_SKIP() << "every file is readable and every folder writable";
  testutil::TempDir tmp("bv-web-storage");
  const fs::path salt = tmp / "webview/own/storage/salt";
  const fs::path locked = tmp / "webview/site/storage";
  fs::create_directories(salt.parent_path());
  fs::create_directories(locked);
  std::ofstream(salt) << "salt";
  fs::permissions(salt, fs::perms::none);
  // The folder can be read and searched but not written, so it counts as one the program may not
  // write.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const std::vector<SetAside> found = set_aside_unusable_web_files({tmp / "webview"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, salt);
  EXPECT_EQ(found[0].why, "is a file the program may not read or write");
  EXPECT_EQ(found[1].path, locked);
  EXPECT_EQ(found[1].why, "is a folder the program may not read or write");
  for (const SetAside& entry : found) {
    ASSERT_TRUE(entry.moved_to) << entry.moved_to.error().text;
    // Gives the moved copies full owner rights back, so nothing under the temporary folder stays
    // closed to the test process.
    fs::permissions(*entry.moved_to, fs::perms::owner_all);
  }
  // The old names are gone: entries are moved, not copied.
  EXPECT_FALSE(fs::exists(salt));
  EXPECT_FALSE(fs::exists(locked));
}

TEST(WebStorage, LocalStorageIsCarriedOverOnceAndNothingIsOverwritten) {
  testutil::TempDir tmp("bv-web-storage");
  const fs::path from = tmp / "own/localstorage";
  const fs::path to = tmp / "site/localstorage";
  // `from` does not exist yet: no lines come back, and `to` is not created either.
  EXPECT_TRUE(carry_over_local_storage(from, to).empty()) << "nothing there: nothing to do";
  EXPECT_FALSE(fs::exists(to));

  fs::create_directories(from);
  fs::create_directories(to);
  const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(from / "own_app_0.localstorage", "saved");
  write(from / "own_app_0.localstorage-wal", "log");
  write(from / "https_site_0.localstorage", "old");
  // Same name on both sides: `to` keeps its own copy and the old one stays in `from`, and the
  // empty result below shows this is not reported as a failure.
  write(to / "https_site_0.localstorage", "newer");
  write(from / "salt", "engine's own");
  ASSERT_EQ(::mkfifo((from / "pipe_0.localstorage").c_str(), 0600), 0);
  // The pipe and this link carry the .localstorage name but are not plain files, so they stay;
  // salt lacks the name and stays too. None of them is reported.
  fs::create_symlink(tmp / "elsewhere", from / "link_0.localstorage");

  EXPECT_TRUE(carry_over_local_storage(from, to).empty());
  EXPECT_EQ(read(to / "own_app_0.localstorage"), "saved");
  EXPECT_EQ(read(to / "own_app_0.localstorage-wal"), "log");
  EXPECT_EQ(read(to / "https_site_0.localstorage"), "newer") << "what the store holds stays";
  EXPECT_EQ(read(from / "https_site_0.localstorage"), "old");
  for (const char* left : {"salt", "pipe_0.localstorage", "link_0.localstorage"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(from / left))) << left;
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / left))) << left;
  }
  // A second start finds nothing more to move.
  EXPECT_TRUE(carry_over_local_storage(from, to).empty());
  EXPECT_EQ(read(to / "own_app_0.localstorage"), "saved");
}

}  // namespace
}  // namespace bv::platform
