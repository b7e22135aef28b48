#pragma once
// The engine's file-operations layer. Every file operation of the engine that creates, writes,
// renames or removes something goes through one FileOps object, so that a test can put a
// fault-injecting implementation in place and replay any prefix of an operation's file changes
// (the crash tests depend on that: a write that bypasses this layer is invisible to them).
//
// Errors are plain operating-system error codes (errno values in std::generic_category()); the
// callers turn them into the engine's file-system errors. Paths are used exactly as given: no
// operation here canonicalizes or checks a path against a game folder; callers resolve game paths
// first (links on the way are refused there). Files that are created or truncated are opened
// without following a link in the last component, so that a link planted where a record or a
// temporary file belongs never redirects a write.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lumaret/error.h"

namespace lumaret::fs {

namespace stdfs = std::filesystem;

template <class T>
using FsResult = std::expected<T, std::error_code>;

// An error code for errno `e`.
[[nodiscard]] std::error_code errno_code(int e);

// The error of opening something that is not a regular file (a FIFO, a device, a socket) where a
// file is expected. Its message is "not a regular file"; callers name the path.
[[nodiscard]] std::error_code not_a_regular_file();

// The engine's error for a failed operation on `path`: not_a_regular_file() names the path
// ("{path} is not a regular file"); other codes become their OS error.
[[nodiscard]] IoError io_error_at(const stdfs::path& path, const std::error_code& ec);

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

// Metadata of one path, read without following a link in its last component.
struct FileStat {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  // Last modification time, seconds and nanoseconds since 1970-01-01 UTC (seconds may be
  // negative for earlier times).
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // Which file it is, and when its content or metadata last changed: the system sets the change
  // time on every change, and no call can set it back.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  [[nodiscard]] bool is_regular() const { return type == FileType::Regular; }
  [[nodiscard]] bool is_directory() const { return type == FileType::Directory; }
  [[nodiscard]] bool is_link() const { return type == FileType::Symlink; }
};

// The records' time unit: nanoseconds since 1970-01-01 UTC. Times before 1970 give 0, and times
// past the unit's range give its maximum instead of wrapping around, so that a file from the far
// future still compares equal to its own record.
[[nodiscard]] std::uint64_t record_time(std::int64_t sec, std::int64_t nsec);
[[nodiscard]] inline std::uint64_t record_time(const FileStat& st) {
  return record_time(st.mtime_sec, st.mtime_nsec);
}

struct DirEntry {
  std::string name;  // the raw file name bytes
  FileType type = FileType::Other;
};

// How open_write treats the file.
enum class WriteMode : std::uint8_t {
  Truncate,  // create it, or empty it when it exists
  Append,    // create it, or keep its content and write after it
};

// One open file. Handles are plain descriptors so that a wrapping FileOps can forward them.
using Fd = int;

// Flushes of files that go on while their caller works on: a file is handed over as soon as
// its data is complete, its flush starts at once, and wait() collects the results later. Each
// file is flushed, like fsync_file, when wait() returns with its result empty.
class FlushQueue {
 public:
  virtual ~FlushQueue() = default;
  // Starts the flush of the open file `fd`, which must stay open and unwritten until wait().
  virtual void start(Fd fd) = 0;
  // Waits for the flushes started since the last wait(): one result per file, in their order.
  virtual std::vector<std::error_code> wait() = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Opens `path` for writing (mode 0644 when created). A link in the last component fails with
  // ELOOP instead of being followed. The open never waits (a FIFO without a reader fails with
  // ENXIO), and anything but a regular file fails with not_a_regular_file() before it is
  // truncated or written, so that a FIFO or a device planted at a record's place never blocks.
  virtual FsResult<Fd> open_write(const stdfs::path& path, WriteMode mode) = 0;
  // Opens `path` for reading; a link in the last component fails with ELOOP. The open never
  // waits on a FIFO; the caller checks the type (read_file does).
  virtual FsResult<Fd> open_read(const stdfs::path& path) = 0;
  // Writes all of `data`; a short write is retried until everything is written or fails.
  virtual std::error_code write_all(Fd fd, std::span<const std::byte> data) = 0;
  // Reads up to `buf.size()` bytes; 0 means end of file.
  virtual FsResult<std::size_t> read(Fd fd, std::span<std::byte> buf) = 0;
  virtual FsResult<FileStat> fstat(Fd fd) = 0;
  virtual std::error_code truncate(Fd fd, std::uint64_t size) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual std::error_code fsync_file(Fd fd) = 0;
  // fsync_file for each of `fds`, one result per descriptor. The flushes may run at the same
  // time, so that the file system serves them with few journal commits and disk flushes; each
  // file is flushed when this returns with its result empty. By default one after another.
  virtual std::vector<std::error_code> fsync_files(std::span<const Fd> fds) {
    std::vector<std::error_code> out;
    out.reserve(fds.size());
    for (Fd fd : fds) out.push_back(fsync_file(fd));
    return out;
  }
  // A queue for up to `capacity` flushes between two waits (more are still flushed, later). By
  // default it starts nothing early: wait() hands its files to fsync_files.
  virtual std::unique_ptr<FlushQueue> flush_queue(std::size_t capacity);
  virtual std::error_code close(Fd fd) = 0;
  // Whether sync_file_system(fd) flushes the whole file system that holds the open `fd`. Only
  // file systems known to keep that promise say yes; on others (a user-space file system, for
  // one) a whole-file-system flush may flush nothing, and callers flush file by file instead.
  virtual bool flushes_whole_file_system(Fd fd) {
    (void)fd;
    return false;
  }
  // Flushes the data of every file and the entries of every folder of the file system that
  // holds `fd`, as they stand when it is called, and reports a write-back error met on that file
  // system since `fd` was opened (open it before the writes whose flush it must vouch for).
  // ENOTSUP where flushes_whole_file_system(fd) says no.
  virtual std::error_code sync_file_system(Fd fd) {
    (void)fd;
    return errno_code(ENOTSUP);
  }

  // Renames `from` to `to`, replacing a file at `to`.
  virtual std::error_code rename(const stdfs::path& from, const stdfs::path& to) = 0;
  // Removes one file (or link; never follows it). A missing file gives ENOENT.
  virtual std::error_code remove_file(const stdfs::path& path) = 0;
  // Removes one empty folder. A missing folder gives ENOENT, a non-empty one ENOTEMPTY.
  virtual std::error_code remove_empty_dir(const stdfs::path& path) = 0;
  // Creates one folder (mode 0755); its parent must exist. An existing entry gives EEXIST.
  virtual std::error_code make_dir(const stdfs::path& path) = 0;
  // Flushes a folder's entries (renames, creations, removals inside it) to the disk.
  virtual std::error_code fsync_dir(const stdfs::path& path) = 0;

  virtual FsResult<FileStat> lstat(const stdfs::path& path) = 0;
  // The entries of a folder, without "." and "..", in the order the file system gives them.
  virtual FsResult<std::vector<DirEntry>> list_dir(const stdfs::path& path) = 0;

  // Reads relative to an open folder, so that many entries of one folder are reached without
  // walking the folder's path again for each. `name` is one entry of the open folder `dir`, or a
  // path with `dir` == kCurrentDir. They change nothing, so by default they call the system
  // directly and a wrapping layer has nothing to record.
  //
  // Opens the folder `name` for listing and for the calls below. A link in the last component
  // is never followed: like anything else that is not a folder, it fails with ENOTDIR.
  virtual FsResult<Fd> open_dir_at(Fd dir, const char* name);
  // open_read for `name` inside `dir`: a link fails with ELOOP, the open never waits on a FIFO.
  virtual FsResult<Fd> open_read_at(Fd dir, const char* name);
  // list_dir of the open folder `dir`, which stays open.
  virtual FsResult<std::vector<DirEntry>> list_dir_at(Fd dir);
  // lstat of `name` inside `dir`.
  virtual FsResult<FileStat> lstat_at(Fd dir, const char* name);

  // Makes a new, empty file without a name on the file system of the folder `dir` and opens it
  // for writing (mode 0644); link_file gives it a name in that folder once its data is
  // complete. A file that is closed before it is linked is gone, also after a crash: nothing
  // needs cleaning up. EOPNOTSUPP where such files cannot be made (callers then write under a
  // temporary name instead).
  virtual FsResult<Fd> open_unnamed(const stdfs::path& dir) {
    (void)dir;
    return std::unexpected(errno_code(EOPNOTSUPP));
  }
  // Gives the open file `fd` of open_unnamed the name `path`, in the folder that it was opened
  // in. Unlike rename it never replaces: an entry at `path` fails with EEXIST. The name survives
  // a power cut once the folder (or the whole file system) is flushed.
  virtual std::error_code link_file(Fd fd, const stdfs::path& path) {
    (void)fd;
    (void)path;
    return errno_code(EOPNOTSUPP);
  }
};

// The real implementation on the operating system.
class PosixFileOps final : public FileOps {
 public:
  FsResult<Fd> open_write(const stdfs::path& path, WriteMode mode) override;
  FsResult<Fd> open_read(const stdfs::path& path) override;
  std::error_code write_all(Fd fd, std::span<const std::byte> data) override;
  FsResult<std::size_t> read(Fd fd, std::span<std::byte> buf) override;
  FsResult<FileStat> fstat(Fd fd) override;
  std::error_code truncate(Fd fd, std::uint64_t size) override;
  std::error_code fsync_file(Fd fd) override;
  // Submits the flushes together as asynchronous requests of the kernel; where those are not
  // available, one after another.
  std::vector<std::error_code> fsync_files(std::span<const Fd> fds) override;
  // Each flush is an asynchronous request of the kernel, submitted by start(): the kernel's own
  // workers write the file back while the caller goes on.
  std::unique_ptr<FlushQueue> flush_queue(std::size_t capacity) override;
  std::error_code close(Fd fd) override;
  // Yes on ext4, xfs and btrfs, where syncfs writes back every file and commits the journal
  // with a flush of the disk's cache.
  bool flushes_whole_file_system(Fd fd) override;
  std::error_code sync_file_system(Fd fd) override;
  std::error_code rename(const stdfs::path& from, const stdfs::path& to) override;
  std::error_code remove_file(const stdfs::path& path) override;
  std::error_code remove_empty_dir(const stdfs::path& path) override;
  std::error_code make_dir(const stdfs::path& path) override;
  std::error_code fsync_dir(const stdfs::path& path) override;
  FsResult<FileStat> lstat(const stdfs::path& path) override;
  FsResult<std::vector<DirEntry>> list_dir(const stdfs::path& path) override;
  // O_TMPFILE; named through /proc/self/fd with linkat, so that no privilege is needed.
  FsResult<Fd> open_unnamed(const stdfs::path& dir) override;
  std::error_code link_file(Fd fd, const stdfs::path& path) override;
};

// The folder `dir` of the calls relative to an open folder that stands for the current folder:
// their `name` is then a path.
inline constexpr Fd kCurrentDir = -100;

// The FileOps that the engine uses: the real one unless a test has put another in place.
[[nodiscard]] FileOps& file_ops();

// Puts `ops` in place for the whole process for the guard's lifetime (tests only). Guards nest;
// each restores the one it replaced.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// An open file that is closed (through the FileOps that opened it) when the guard ends.
class File {
 public:
  File() = default;
  File(FileOps& ops, Fd fd) : ops_(&ops), fd_(fd) {}
  File(File&& o) noexcept : ops_(o.ops_), fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  [[nodiscard]] Fd fd() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  std::error_code write_all(std::span<const std::byte> data) { return ops_->write_all(fd_, data); }
  std::error_code write_all(std::string_view text) {
    return write_all(std::as_bytes(std::span(text.data(), text.size())));
  }
  FsResult<std::size_t> read(std::span<std::byte> buf) { return ops_->read(fd_, buf); }
  FsResult<FileStat> stat() { return ops_->fstat(fd_); }
  std::error_code truncate(std::uint64_t size) { return ops_->truncate(fd_, size); }
  std::error_code fsync() { return ops_->fsync_file(fd_); }
  // Starts writing the file's data to the disk without waiting for it, so that a later flush
  // finds the work under way. Only a hint: it promises nothing and reports nothing.
  void start_write_back();
  // Closes now and reports the result; later calls do nothing.
  std::error_code close();

 private:
  FileOps* ops_ = nullptr;
  Fd fd_ = -1;
};

[[nodiscard]] FsResult<File> open_write(const stdfs::path& path, WriteMode mode,
                                        FileOps& ops = file_ops());
// Opens a regular file for reading: a folder fails with EISDIR, anything else that is not a
// regular file with not_a_regular_file(), before anything is read.
[[nodiscard]] FsResult<File> open_read(const stdfs::path& path, FileOps& ops = file_ops());

// Reads a whole file into memory. A file longer than `cap` bytes fails with EFBIG, so that a
// planted giant file cannot exhaust memory. It opens the file with open_read, so a FIFO or a
// device is refused before a read that could block.
[[nodiscard]] FsResult<std::string> read_file(const stdfs::path& path, std::uint64_t cap,
                                              FileOps& ops = file_ops());

// A file's bytes in memory, whose leading part can be given back to the system while the rest is
// still in use, so that a record of many megabytes is not held whole while it is parsed. A text of
// up to kHeapTextLimit bytes lies on the heap and keeps all of its bytes: a mapping of its own
// per small record would cost a map and an unmap, and each unmap interrupts every other CPU.
class DroppableText {
 public:
  DroppableText() = default;
  DroppableText(DroppableText&& other) noexcept;
  DroppableText& operator=(DroppableText&&) = delete;
  ~DroppableText();

  static constexpr std::size_t kHeapTextLimit = 256 * 1024;

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  // Gives back the whole pages among the first `n` bytes of a mapped text; they read as zeros
  // afterwards. A text on the heap is left as it is.
  void drop_before(std::size_t n);

  // For filling it, as with a std::string (std::bad_alloc when no memory is left).
  void reserve(std::size_t n);
  void resize(std::size_t n);
  [[nodiscard]] char* data() { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // heap bytes, or mapped bytes in whole pages
  std::size_t dropped_ = 0;   // given back, whole pages
  bool mapped_ = false;
};

// read_file into a DroppableText.
[[nodiscard]] FsResult<DroppableText> read_file_droppable(const stdfs::path& path,
                                                          std::uint64_t cap,
                                                          FileOps& ops = file_ops());

// An open folder (open_dir_at) as a guard, closed through the FileOps that opened it.
[[nodiscard]] FsResult<File> open_dir_at(Fd dir, const char* name, FileOps& ops = file_ops());

// read_file_droppable for the entry `name` of the open folder `dir` (ELOOP for a link). `stat`,
// when given, receives the metadata of the file that was read, as it was opened.
[[nodiscard]] FsResult<DroppableText> read_file_droppable_at(Fd dir, const char* name,
                                                             std::uint64_t cap,
                                                             FileStat* stat = nullptr,
                                                             FileOps& ops = file_ops());

// Creates `dir` and every missing folder above it, one make_dir at a time. The folders that were
// created, outermost first, are appended to `created` when it is given. A path on the way that
// exists and is no folder fails with ENOTDIR; one that is a link to a folder is accepted (callers
// that care have refused links before).
std::error_code create_dirs(const stdfs::path& dir, std::vector<stdfs::path>* created = nullptr,
                            FileOps& ops = file_ops());

// Whether a write flushes the folder after the rename.
enum class DirSync : std::uint8_t { No, Yes };

// The temporary name of an atomic write: the path with its extension replaced by "json.tmp"
// (`<name>.json` becomes `<name>.json.tmp`).
[[nodiscard]] stdfs::path temp_path_for(const stdfs::path& path);

// Replaces the file at `path` atomically with `content`: missing parent folders are created, the
// content goes to the temporary name (emptied if it exists, never followed if it is a link),
// is flushed to the disk, and is renamed over `path`. A failure at any step leaves the file at
// `path` as it was (a temporary file may stay behind; the next write empties and reuses it).
// With DirSync::Yes the folder is flushed after the rename (and the parents of folders that were
// created), so that the new file survives a power cut once this returns.
std::error_code write_file_atomic(const stdfs::path& path, std::string_view content,
                                  DirSync dir_sync, FileOps& ops = file_ops());
// write_file_atomic whose content `write` writes into the open temporary file, in as many pieces
// as it likes, so that a large record need not be held whole in memory. An error that `write`
// returns fails the write like any other.
std::error_code write_file_atomic_with(const stdfs::path& path,
                                       const std::function<std::error_code(File&)>& write,
                                       DirSync dir_sync, FileOps& ops = file_ops());

// Removes a folder and everything in it, never following a link (a link inside is removed as a
// link). A folder that does not exist is success.
std::error_code remove_tree(const stdfs::path& dir, FileOps& ops = file_ops());

}  // namespace lumaret::fs
