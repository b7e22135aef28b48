#include "fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "faulty_fs_testutil.h"
#include "peers_testutil.h"

namespace lumaret::fs {
namespace {

using lumaret::test::CrashingFileOps;
using lumaret::test::TempDir;
using lumaret::test::TreeSnapshot;
using lumaret::test::write_file;

TEST(RecordTime, SaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(record_time(0, 0), 0u);
  EXPECT_EQ(record_time(1, 5), 1'000'000'005u);
  EXPECT_EQ(record_time(-1, 999'999'999), 0u);  // before 1970
  EXPECT_EQ(record_time(std::numeric_limits<std::int64_t>::max(), 999'999'999), kMax);
  // The last second that fits, and the first that does not.
  EXPECT_EQ(record_time(18'446'744'073, 709'551'615), kMax);
  EXPECT_EQ(record_time(18'446'744'073, 709'551'614), kMax - 1);
  EXPECT_EQ(record_time(18'446'744'074, 0), kMax);
}

TEST(WriteFileAtomic, CreatesParentsAndReusesLeftOverTemp) {
  TempDir dir;
  const auto path = dir.path() / ".lumaret" / "mods" / "a.json";
  ASSERT_FALSE(write_file_atomic(path, "{\"v\":1}", DirSync::Yes));
  EXPECT_EQ(lumaret::test::read_file(path), "{\"v\":1}");
  EXPECT_FALSE(stdfs::exists(dir.path() / ".lumaret/mods/a.json.tmp"));

  // A temporary file left by an interrupted write (longer than the new content) is emptied.
  write_file(dir.path() / ".lumaret/mods/a.json.tmp", std::string(100, 'x'));
  ASSERT_FALSE(write_file_atomic(path, "{\"v\":2}", DirSync::No));
  EXPECT_EQ(lumaret::test::read_file(path), "{\"v\":2}");
  EXPECT_FALSE(stdfs::exists(dir.path() / ".lumaret/mods/a.json.tmp"));
}

TEST(WriteFileAtomic, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  write_file(victim, "keep");
  stdfs::create_directories(dir.path() / "mods");
  stdfs::create_symlink(victim, dir.path() / "mods/b.json.tmp");
  const auto ec = write_file_atomic(dir.path() / "mods/b.json", "{}", DirSync::No);
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(lumaret::test::read_file(victim), "keep");
  EXPECT_FALSE(stdfs::exists(dir.path() / "mods/b.json"));
}

TEST(WriteFileAtomic, RefusesAPathWithoutParent) {
  EXPECT_EQ(write_file_atomic("a.json", "{}", DirSync::No), std::errc::invalid_argument);
}

// Every prefix of the write's file changes, as a killed process leaves it and as a power cut
// leaves it, holds the old file or the new one, complete. Once the write has returned, a power
// cut keeps the new file: the folders that it created and the rename are flushed too.
TEST(WriteFileAtomic, EveryPrefixLeavesTheOldOrTheNewFileAndTheResultIsDurable) {
  const std::string old_text = "{\"old\":true}";
  const std::string new_text = "{\"new\":\"" + std::string(5000, 'n') + "\"}";
  for (const bool existing : {true, false}) {
    for (std::size_t crash_at = 0;; ++crash_at) {
      ASSERT_LT(crash_at, 50u) << "write never finished";
      TempDir dir;
      const auto path = dir.path() / ".lumaret" / "mods" / "m.json";
      if (existing) write_file(path, old_text);
      const TreeSnapshot before = TreeSnapshot::capture(dir.path());
      CrashingFileOps ops(dir.path(), crash_at);
      const auto ec = write_file_atomic(path, new_text, DirSync::Yes, ops);
      EXPECT_FALSE(ops.outside_root());
      const TreeSnapshot cut = ops.power_cut_view(before);
      const auto it = cut.nodes.find(".lumaret/mods/m.json");
      const auto now = lumaret::test::read_file(path);
      if (existing) {
        EXPECT_TRUE(now == old_text || now == new_text) << "killed at change " << crash_at;
        ASSERT_NE(it, cut.nodes.end()) << "power cut at change " << crash_at;
        EXPECT_TRUE(it->second.content == old_text || it->second.content == new_text)
            << "power cut at change " << crash_at;
      } else if (it != cut.nodes.end()) {
        EXPECT_EQ(it->second.content, new_text) << "power cut at change " << crash_at;
      }
      if (!ec) {
        EXPECT_FALSE(ops.crashed());
        EXPECT_EQ(now, new_text);
        ASSERT_NE(it, cut.nodes.end()) << "a finished write must survive a power cut";
        EXPECT_EQ(it->second.content, new_text);
        break;
      }
    }
  }
}

TEST(ScopedFileOps, ReplacesTheProcessWideInstanceAndRestoresIt) {
  FileOps* before = &file_ops();
  {
    TempDir dir;
    CrashingFileOps ops(dir.path(), 0);
    ScopedFileOps guard(ops);
    EXPECT_EQ(&file_ops(), &ops);
    EXPECT_EQ(write_file_atomic(dir.path() / "a/b.json", "{}", DirSync::No), std::errc::io_error);
    EXPECT_FALSE(stdfs::exists(dir.path() / "a"));
  }
  EXPECT_EQ(&file_ops(), before);
}

TEST(ReadFile, HonoursTheCapAndRefusesFoldersAndLinks) {
  TempDir dir;
  write_file(dir.path() / "f", "12345");
  EXPECT_EQ(read_file(dir.path() / "f", 5).value(), "12345");
  EXPECT_EQ(read_file(dir.path() / "f", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir.path() / "missing", 5).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path(), 5).error(), std::errc::is_a_directory);
  stdfs::create_symlink(dir.path() / "f", dir.path() / "l");
  EXPECT_EQ(read_file(dir.path() / "l", 5).error(), std::errc::too_many_symbolic_link_levels);
}

// The droppable form reads what read_file reads. A mapped text's whole pages given back read as
// zeros and the rest is left as it was; a small text on the heap keeps every byte. A text that
// grows past the heap's share while it is read keeps what was read before it moved.
TEST(ReadFile, DroppableTextReadsTheSameAndDropsOnlyWholeLeadingPagesOfMappedTexts) {
  TempDir dir;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t heap = DroppableText::kHeapTextLimit;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, page, 3 * page + 5, heap - 4096, heap + 3 * page + 5}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    write_file(dir.path() / "f", content);
    auto text = read_file_droppable(dir.path() / "f", size);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->view(), content);
    text->drop_before(page + 7);  // the first page only
    const std::string_view view = text->view();
    if (size + 4096 <= heap || size <= page) {
      EXPECT_EQ(view, content);
      continue;
    }
    EXPECT_EQ(view.substr(0, page), std::string(page, '\0'));
    EXPECT_EQ(view.substr(page), std::string_view(content).substr(page));
  }
  {
    DroppableText grown;
    grown.resize(5);
    std::memcpy(grown.data(), "hello", 5);
    grown.resize(heap + 1);
    EXPECT_EQ(grown.view().substr(0, 5), "hello");
  }
  EXPECT_EQ(read_file_droppable(dir.path() / "f", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file_droppable(dir.path(), 5).error(), std::errc::is_a_directory);
}

TEST(RemoveTree, RemovesEverythingButNeverFollowsALink) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  write_file(outside / "keep.txt", "k");
  const auto job = dir.path() / "job";
  write_file(job / "dl/0-10.part", "p");
  write_file(job / "stage/0", "s");
  stdfs::create_directory_symlink(outside, job / "link");
  EXPECT_FALSE(remove_tree(job));
  EXPECT_FALSE(stdfs::exists(job));
  EXPECT_EQ(lumaret::test::read_file(outside / "keep.txt"), "k");
  EXPECT_FALSE(remove_tree(job)) << "a missing folder is success";
}

TEST(CreateDirs, ReportsWhatItCreatedAndRefusesAFileOnTheWay) {
  TempDir dir;
  std::vector<stdfs::path> created;
  EXPECT_FALSE(create_dirs(dir.path() / "a/b/c", &created));
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created.front(), dir.path() / "a");
  EXPECT_EQ(created.back(), dir.path() / "a/b/c");
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(create_dirs(dir.path() / "file/sub"), std::errc::not_a_directory);
}

// A file without a name appears only when it is linked; a link never replaces what is there,
// and a file closed before it is linked leaves nothing behind.
TEST(UnnamedFile, TakesANameOnlyByALinkThatNeverReplaces) {
  TempDir dir;
  PosixFileOps ops;
  auto fd = ops.open_unnamed(dir.path());
  if (!fd && fd.error() == std::errc::operation_not_supported) {
    GTEST_SKIP() << "no files without a name on this file system";
  }
  ASSERT_TRUE(fd) << fd.error().message();
  File file(ops, *fd);
  ASSERT_FALSE(file.write_all(std::string_view("new data")));
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  write_file(dir.path() / "taken", "old");
  EXPECT_EQ(ops.link_file(file.fd(), dir.path() / "taken"), std::errc::file_exists);
  EXPECT_EQ(lumaret::test::read_file(dir.path() / "taken"), "old");
  ASSERT_FALSE(ops.link_file(file.fd(), dir.path() / "named"));
  EXPECT_FALSE(file.close());
  EXPECT_EQ(lumaret::test::read_file(dir.path() / "named"), "new data");

  auto dropped = ops.open_unnamed(dir.path());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(ops.close(*dropped));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), {}), 2);
  EXPECT_FALSE(ops.open_unnamed(dir.path() / "missing"));
}

// The flushes of many files go out together; each descriptor gets its own result, so a bad one
// fails alone and the others are still flushed.
TEST(FsyncFiles, FlushesEveryFileAndReportsEachFailureOnItsOwn) {
  TempDir dir;
  PosixFileOps ops;
  std::vector<File> files;
  std::vector<Fd> fds;
  for (int i = 0; i < 70; ++i) {
    auto f = open_write(dir.path() / std::to_string(i), WriteMode::Truncate, ops);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write_all(std::string_view("data")));
    fds.push_back(f->fd());
    files.push_back(std::move(*f));
  }
  fds.insert(fds.begin() + 3, -1);
  const auto results = ops.fsync_files(fds);
  ASSERT_EQ(results.size(), fds.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(results[i], std::errc::bad_file_descriptor);
    } else {
      EXPECT_FALSE(results[i]) << i << ": " << results[i].message();
    }
  }
  EXPECT_TRUE(ops.fsync_files({}).empty());
}

// A flush queue gives the same results, in the order the files were handed over, also for more
// files than it takes at once (those are flushed when it is waited for) and across waits. Each
// queue's requests go to a context of the kernel that the next queue may reuse: one dropped with
// flushes still under way leaves nothing that a later queue would take for its own.
TEST(FlushQueue, FlushesEveryFileHandedOverAndReportsEachFailureOnItsOwn) {
  TempDir dir;
  PosixFileOps ops;
  std::vector<File> files;
  for (int i = 0; i < 10; ++i) {
    auto f = open_write(dir.path() / std::to_string(i), WriteMode::Truncate, ops);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write_all(std::string_view("data")));
    files.push_back(std::move(*f));
  }
  for (int made = 0; made < 3; ++made) {
    auto queue = ops.flush_queue(4);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << "queue " << made << ", round " << round);
      for (std::size_t i = 0; i < files.size(); ++i) {
        queue->start(i == 2 ? Fd{-1} : files[i].fd());
      }
      const auto results = queue->wait();
      ASSERT_EQ(results.size(), files.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (i == 2) {
          EXPECT_EQ(results[i], std::errc::bad_file_descriptor);
        } else {
          EXPECT_FALSE(results[i]) << i << ": " << results[i].message();
        }
      }
    }
    EXPECT_TRUE(queue->wait().empty());
    if (made == 1) {
      for (const File& f : files) queue->start(f.fd());  // dropped while under way
    }
  }
}

}  // namespace
}  // namespace lumaret::fs
