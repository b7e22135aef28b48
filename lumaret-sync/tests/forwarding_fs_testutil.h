/*
 * Hands every file-layer call, unchanged, to its own PosixFileOps. A test derives from this class
 * and overrides only the calls it watches or steers; every call it leaves alone still reaches the
 * disk. The class keeps no state besides that member, so calls may come in any order.
 */
#pragma once
// A file layer that hands every call to the real one, for tests that watch or steer a few calls:
// they derive from it and override only those.
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "lumaret-sync/src/fs.h"

namespace lumaret::test {

namespace stdfs = std::filesystem;

// Every member is virtual through FileOps, so an override in a derived test class replaces exactly
// that call.
class ForwardingFileOps : public fs::FileOps {
 public:
  fs::FsResult<fs::Fd> open_write(const stdfs::path& p, fs::WriteMode m) override {
    return real_.open_write(p, m);
  }
  fs::FsResult<fs::Fd> open_read(const stdfs::path& p) override { return real_.open_read(p); }
  std::error_code write_all(fs::Fd fd, std::span<const std::byte> data) override {
    return real_.write_all(fd, data);
  }
  fs::FsResult<std::size_t> read(fs::Fd fd, std::span<std::byte> buf) override {
    return real_.read(fd, buf);
  }
  fs::FsResult<fs::FileStat> fstat(fs::Fd fd) override { return real_.fstat(fd); }
  std::error_code truncate(fs::Fd fd, std::uint64_t size) override {
    return real_.truncate(fd, size);
  }
  std::error_code fsync_file(fs::Fd fd) override { return real_.fsync_file(fd); }
  // The batch flush is passed on as one call rather than split into single fsync_file calls, so an
  // override of fsync_file does not see these descriptors.
  std::vector<std::error_code> fsync_files(std::span<const fs::Fd> fds) override {
    return real_.fsync_files(fds);
  }
  std::error_code close(fs::Fd fd) override { return real_.close(fd); }
  bool flushes_whole_file_system(fs::Fd fd) override { return real_.flushes_whole_file_system(fd); }
  std::error_code sync_file_system(fs::Fd fd) override { return real_.sync_file_system(fd); }
  std::error_code rename(const stdfs::path& a, const stdfs::path& b) override {
    return real_.rename(a, b);
  }
  std::error_code remove_file(const stdfs::path& p) override { return real_.remove_file(p); }
  std::error_code remove_empty_dir(const stdfs::path& p) override {
    return real_.remove_empty_dir(p);
  }
  std::error_code make_dir(const stdfs::path& p) override { return real_.make_dir(p); }
  std::error_code fsync_dir(const stdfs::path& p) override { return real_.fsync_dir(p); }
  fs::FsResult<fs::FileStat> lstat(const stdfs::path& p) override { return real_.lstat(p); }
  fs::FsResult<std::vector<fs::DirEntry>> list_dir(const stdfs::path& p) override {
    return real_.list_dir(p);
  }
  // These calls take a directory descriptor and a name instead of a path, so tests that steer
  // path-based calls must override these too.
  fs::FsResult<fs::Fd> open_dir_at(fs::Fd dir, const char* name) override {
    return real_.open_dir_at(dir, name);
  }
  fs::FsResult<fs::Fd> open_read_at(fs::Fd dir, const char* name) override {
    return real_.open_read_at(dir, name);
  }
  fs::FsResult<std::vector<fs::DirEntry>> list_dir_at(fs::Fd dir) override {
    return real_.list_dir_at(dir);
  }
  fs::FsResult<fs::FileStat> lstat_at(fs::Fd dir, const char* name) override {
    return real_.lstat_at(dir, name);
  }
  fs::FsResult<fs::Fd> open_unnamed(const stdfs::path& dir) override {
    return real_.open_unnamed(dir);
  }
  std::error_code link_file(fs::Fd fd, const stdfs::path& path) override {
    return real_.link_file(fd, path);
  }

 private:
  // Used directly rather than through a base call, so a derived override that wants the real
  // behaviour calls the base-class method.
  fs::PosixFileOps real_;
};

}  // namespace lumaret::test
