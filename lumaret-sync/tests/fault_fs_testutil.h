#pragma once
// A file-operations layer that simulates a crash: the calls that change something are counted
// from 0, and the call numbered `crash_at` and every later one fail with EIO, leaving the files as
// the earlier calls made them. A write at the crash point lets half of its bytes through first
// (a torn write). Reads pass through. Replaying an operation with crash_at = 0, 1, 2, ... until it
// succeeds covers every prefix of its file changes.
#include "fs.h"

namespace lumaret::testing {

class CrashingFileOps final : public fs::FileOps {
 public:
  // A negative `crash_at` never crashes (counts only).
  explicit CrashingFileOps(int crash_at) : crash_at_(crash_at) {}

  // How many changing calls were made (including the failed ones).
  [[nodiscard]] int changes() const { return changes_; }
  [[nodiscard]] bool crashed() const { return crash_at_ >= 0 && changes_ > crash_at_; }

  fs::FsResult<fs::Fd> open_write(const fs::stdfs::path& p, fs::WriteMode m) override;
  fs::FsResult<fs::Fd> open_read(const fs::stdfs::path& p) override;
  std::error_code write_all(fs::Fd fd, std::span<const std::byte> d) override;
  fs::FsResult<std::size_t> read(fs::Fd fd, std::span<std::byte> b) override;
  fs::FsResult<fs::FileStat> fstat(fs::Fd fd) override;
  std::error_code truncate(fs::Fd fd, std::uint64_t size) override;
  std::error_code fsync_file(fs::Fd fd) override;
  std::error_code close(fs::Fd fd) override;
  std::error_code rename(const fs::stdfs::path& from, const fs::stdfs::path& to) override;
  std::error_code remove_file(const fs::stdfs::path& p) override;
  std::error_code remove_empty_dir(const fs::stdfs::path& p) override;
  std::error_code make_dir(const fs::stdfs::path& p) override;
  std::error_code fsync_dir(const fs::stdfs::path& p) override;
  fs::FsResult<fs::FileStat> lstat(const fs::stdfs::path& p) override;
  fs::FsResult<std::vector<fs::DirEntry>> list_dir(const fs::stdfs::path& p) override;

 private:
  bool crash();
  fs::PosixFileOps real_;
  int crash_at_;
  int changes_ = 0;
};

}  // namespace lumaret::testing
