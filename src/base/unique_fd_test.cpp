// The descriptor and folder-stream owners: each descriptor is closed exactly once, also where a
// stream cannot be made over it.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace bv {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueDir, TakesTheDescriptorOnlyWhenTheStreamIsMade) {
  {
    // A file is no folder: the stream fails and the descriptor stays with its owner.
    UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const UniqueDir none = UniqueDir::over(file);
    EXPECT_FALSE(none);
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_TRUE(file);
    EXPECT_TRUE(is_open(file.get()));
  }
  UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const int fd = folder.get();
  {
    const UniqueDir dir = UniqueDir::over(folder);
    ASSERT_TRUE(dir);
    EXPECT_FALSE(folder);
    EXPECT_EQ(::dirfd(dir.get()), fd);
    EXPECT_NE(::readdir(dir.get()), nullptr);
  }
  EXPECT_FALSE(is_open(fd));  // closed with the stream
}

TEST(UniqueFd, DuplicateIsClosedOnExecAndApart) {
  UniqueFd original(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(original);
  UniqueFd copy = duplicate_fd(original.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), original.get());
  EXPECT_EQ(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  original.reset();
  EXPECT_TRUE(is_open(copy.get()));
  EXPECT_FALSE(duplicate_fd(-1));
}

}  // namespace
}  // namespace bv
