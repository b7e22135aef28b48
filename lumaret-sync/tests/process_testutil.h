#pragma once
// A stand-in for a running game: a copy of `sleep` running under a file name of its own.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lumaret::test {

// Copies /bin/sleep to `dir`/`file_name` and starts it for 30 seconds with `argv0` as its first
// argument (the copy's path when empty); killed and reaped by stop() or the destructor.
class NamedSleeper {
 public:
  NamedSleeper(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& argv0 = {});
  ~NamedSleeper() { stop(); }
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;
  void stop();
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace lumaret::test
