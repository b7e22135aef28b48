#include "platform/linux/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

TEST(Watchdog, AThreadHeldOnAFileWhileTheMainLoopWaitsForEventsEndsNothing) {
  // The watchdog ends a start only when the main thread is held; a worker that waits on a pipe
  // while the main thread waits in its loop is the worker's own business.
  char tmpl[] = "/tmp/bv-watchdog-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  watch_start({.product = "Test", .status = 3, .held_for = std::chrono::milliseconds(200)});
  std::thread worker([&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer below
    if (fd >= 0) ::close(fd);
  });
  ::poll(nullptr, 0, 1500);  // the main loop, waiting for its next event
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  worker.join();
  ::close(writer);
  start_finished();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bv::platform
