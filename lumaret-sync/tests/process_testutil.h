#pragma once
// A stand-in for a running game: a copy of `sleep` running under a file name of its own; and a
// look at whether a thread of this process is blocked.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "lumaret/profiles.h"

namespace lumaret::test {

// Copies /bin/sleep to `dir`/`file_name` and starts it for ten minutes with `argv0` as its first
// argument (the copy's path when empty); killed and reaped by stop() or the destructor.
// started() is true only once /proc shows the process with its new executable and command line:
// posix_spawn may return while the child is still inside exec, before its arguments can be read,
// and a scan in that moment would rightly not count it.
class NamedSleeper {
 public:
  NamedSleeper(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& argv0 = {});
  ~NamedSleeper() { stop(); }
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;
  void stop();
  bool started() const { return pid_ > 0 && shown_; }

 private:
  pid_t pid_ = -1;
  bool shown_ = false;
};

// `profile` with a game process name of this test program's own in place of the real game's.
// Every test run on the machine shares one process list: a stand-in game under the real name
// (the tool test needs one) must not count as running for another program's install.
GameProfile with_private_game(const GameProfile& profile);

// Whether thread `tid` of this process sleeps in the kernel (state S in its /proc stat), as a
// thread blocked on a contended mutex does.
bool thread_sleeps(pid_t tid);

}  // namespace lumaret::test
