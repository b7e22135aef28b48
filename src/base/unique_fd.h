#pragma once
// Owners of a file descriptor and of a folder stream: each closes what it holds when it goes out
// of scope, so that no path of a function, early return or error, needs a close of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace bv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd`. A close error is not reported: callers
  // that must know whether written data reached the disk fsync before.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

// A second descriptor of the open file `fd`, closed on exec like the engine's others; invalid
// (errno set) when none can be made.
[[nodiscard]] inline UniqueFd duplicate_fd(int fd) {
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// The owner of a folder stream (opendir, fdopendir): closedir closes the stream and the
// descriptor that it reads.
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  UniqueDir(UniqueDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  UniqueDir& operator=(UniqueDir&& other) noexcept {
    if (this != &other) reset(std::exchange(other.dir_, nullptr));
    return *this;
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() { reset(); }

  // A stream that reads the folder open as `fd`; the stream takes the descriptor over only when
  // it is made, so that `fd` still owns it (and errno tells why) when it is not.
  [[nodiscard]] static UniqueDir over(UniqueFd& fd) {
    UniqueDir dir(::fdopendir(fd.get()));
    if (dir) (void)fd.release();
    return dir;
  }

  [[nodiscard]] DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }

  void reset(DIR* dir = nullptr) {
    DIR* old = std::exchange(dir_, dir);
    if (old != nullptr) ::closedir(old);
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace bv
