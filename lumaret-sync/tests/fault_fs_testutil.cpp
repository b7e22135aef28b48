/*
 * Implements the crash-simulating FileOps by forwarding every call to a PosixFileOps. Calls that
 * change the disk first go through crash(), which counts them and decides from crash_at_ whether
 * to fail with EIO. Reads, stats, listings and close forward without counting, so a replay loop
 * sees the same numbering of changes each run.
 */
#include "fault_fs_testutil.h"

#include <cerrno>

namespace lumaret::testing {

namespace {
std::error_code eio() { return fs::errno_code(EIO); }
}  // namespace

// The counter advances on every changing call, failed ones included, so numbering starts at 0.
// With crash_at_ 2, calls 0 and 1 go through and call 2 and all later ones fail. A negative
// crash_at_ only counts.
bool CrashingFileOps::crash() {
  const int n = changes_++;
  return crash_at_ >= 0 && n >= crash_at_;
}

fs::FsResult<fs::Fd> CrashingFileOps::open_write(const fs::stdfs::path& p, fs::WriteMode m) {
  if (crash()) return std::unexpected(eio());
  return real_.open_write(p, m);
}

fs::FsResult<fs::Fd> CrashingFileOps::open_read(const fs::stdfs::path& p) {
  return real_.open_read(p);
}

// A torn write passes the first half of the data, rounded down: a 5-byte write leaves 2 bytes on
// disk. EIO is returned whatever that partial write reported.
std::error_code CrashingFileOps::write_all(fs::Fd fd, std::span<const std::byte> d) {
  if (crash()) {
    (void)real_.write_all(fd, d.first(d.size() / 2));
    return eio();
  }
  return real_.write_all(fd, d);
}

fs::FsResult<std::size_t> CrashingFileOps::read(fs::Fd fd, std::span<std::byte> b) {
  return real_.read(fd, b);
}

fs::FsResult<fs::FileStat> CrashingFileOps::fstat(fs::Fd fd) { return real_.fstat(fd); }

std::error_code CrashingFileOps::truncate(fs::Fd fd, std::uint64_t size) {
  return crash() ? eio() : real_.truncate(fd, size);
}

std::error_code CrashingFileOps::fsync_file(fs::Fd fd) {
  return crash() ? eio() : real_.fsync_file(fd);
}

// Closing changes nothing on disk, and a handle must never leak, so it always goes through.
std::error_code CrashingFileOps::close(fs::Fd fd) { return real_.close(fd); }

std::error_code CrashingFileOps::rename(const fs::stdfs::path& from, const fs::stdfs::path& to) {
  return crash() ? eio() : real_.rename(from, to);
}

std::error_code CrashingFileOps::remove_file(const fs::stdfs::path& p) {
  return crash() ? eio() : real_.remove_file(p);
}

std::error_code CrashingFileOps::remove_empty_dir(const fs::stdfs::path& p) {
  return crash() ? eio() : real_.remove_empty_dir(p);
}

std::error_code CrashingFileOps::make_dir(const fs::stdfs::path& p) {
  return crash() ? eio() : real_.make_dir(p);
}

std::error_code CrashingFileOps::fsync_dir(const fs::stdfs::path& p) {
  return crash() ? eio() : real_.fsync_dir(p);
}

fs::FsResult<fs::FileStat> CrashingFileOps::lstat(const fs::stdfs::path& p) {
  return real_.lstat(p);
}

fs::FsResult<std::vector<fs::DirEntry>> CrashingFileOps::list_dir(const fs::stdfs::path& p) {
  return real_.list_dir(p);
}

}  // namespace lumaret::testing
