#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace lumaret::fs {

namespace {

constexpr int kCloexec = O_CLOEXEC;

std::error_code last_error() { return errno_code(errno); }

FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileStat from_stat(const struct stat& st) {
  FileStat out;
  out.type = type_of_mode(st.st_mode);
  out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = st.st_mtim.tv_nsec;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.ctime_sec = st.st_ctim.tv_sec;
  out.ctime_nsec = st.st_ctim.tv_nsec;
  return out;
}

PosixFileOps& posix_ops() {
  static PosixFileOps ops;
  return ops;
}

std::atomic<FileOps*>& current_ops() {
  static std::atomic<FileOps*> current{&posix_ops()};
  return current;
}

}  // namespace

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

namespace {
class FileTypeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lumaret.file-type"; }
  std::string message(int) const override { return "not a regular file"; }
};
}  // namespace

std::error_code not_a_regular_file() {
  static const FileTypeCategory category;
  return {1, category};
}

IoError io_error_at(const stdfs::path& path, const std::error_code& ec) {
  if (ec == not_a_regular_file()) {
    return IoError::with_message(IoKind::Other, path.string() + " is not a regular file");
  }
  return IoError::from_error_code(ec);
}

std::uint64_t record_time(std::int64_t sec, std::int64_t nsec) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNsPerSec = 1'000'000'000;
  if (sec < 0) return 0;
  const auto s = static_cast<std::uint64_t>(sec);
  const std::uint64_t n = nsec < 0 ? 0 : static_cast<std::uint64_t>(nsec);
  if (s > (kMax - n) / kNsPerSec) return kMax;
  return s * kNsPerSec + n;
}

namespace {
// The entries of the open folder `fd`, which the listing takes over and closes.
FsResult<std::vector<DirEntry>> list_owned_dir(bv::UniqueFd fd);

// openat, tried again when a signal interrupts it: a descriptor, or -1 with errno set.
int open_retrying(int dir, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

// --- PosixFileOps ----------------------------------------------------------------------------

FsResult<Fd> PosixFileOps::open_write(const stdfs::path& path, WriteMode mode) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for a regular file. The
  // file is emptied only once it is known to be one.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | kCloexec;
  if (mode == WriteMode::Append) flags |= O_APPEND;
  bv::UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), flags, 0644));
  if (!fd) {
    // ENXIO: a FIFO without a reader, a socket, or a device without a driver.
    if (errno == ENXIO) return std::unexpected(not_a_regular_file());
    return std::unexpected(last_error());
  }
  struct stat st{};
  std::error_code ec;
  if (::fstat(fd.get(), &st) != 0) {
    ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    ec = not_a_regular_file();
  } else if (mode == WriteMode::Truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    ec = last_error();
  }
  if (ec) return std::unexpected(ec);
  return fd.release();
}

FsResult<Fd> PosixFileOps::open_read(const stdfs::path& path) {
  const int fd =
      open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | kCloexec);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::error_code PosixFileOps::write_all(Fd fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return errno_code(EIO);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FsResult<std::size_t> PosixFileOps::read(Fd fd, std::span<std::byte> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

FsResult<FileStat> PosixFileOps::fstat(Fd fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return from_stat(st);
}

std::error_code PosixFileOps::truncate(Fd fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return errno_code(EFBIG);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::fsync_file(Fd fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

namespace {

// The flushes that wait() hands to fsync_files of the file layer.
class CollectingFlushQueue final : public FlushQueue {
 public:
  explicit CollectingFlushQueue(FileOps& ops) : ops_(ops) {}
  void start(Fd fd) override { fds_.push_back(fd); }
  std::vector<std::error_code> wait() override {
    std::vector<std::error_code> out = ops_.fsync_files(fds_);
    fds_.clear();
    return out;
  }

 private:
  FileOps& ops_;
  std::vector<Fd> fds_;
};

// Contexts of asynchronous requests, kept for the next queue of the same capacity instead of
// being destroyed: destroying one waits for a grace period of the kernel (tens of milliseconds
// here), which every worker's queue would otherwise add to the end of each install. A context
// is kept only without requests in flight, and at most kKeptContexts of them.
class KeptContexts {
 public:
  static KeptContexts& instance() {
    static KeptContexts* kept = new KeptContexts();  // never destroyed: used until the very end
    return *kept;
  }
  // A context for `capacity` requests: a kept one, or a new one (0 when none can be made).
  aio_context_t take(std::size_t capacity) EXCLUDES(mutex_) {
    {
      bv::MutexLock lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->first == capacity) {
          const aio_context_t ctx = it->second;
          kept_.erase(it);
          return ctx;
        }
      }
    }
    aio_context_t ctx = 0;
    if (::syscall(SYS_io_setup, static_cast<long>(capacity), &ctx) != 0) return 0;
    return ctx;
  }
  // Hands back `ctx`, which has no request in flight.
  void give_back(std::size_t capacity, aio_context_t ctx) EXCLUDES(mutex_) {
    {
      bv::MutexLock lock(mutex_);
      if (kept_.size() < kKeptContexts) {
        kept_.emplace_back(capacity, ctx);
        return;
      }
    }
    ::syscall(SYS_io_destroy, ctx);
  }

 private:
  static constexpr std::size_t kKeptContexts = 16;
  bv::Mutex mutex_;
  std::vector<std::pair<std::size_t, aio_context_t>> kept_ GUARDED_BY(mutex_);
};

// Flushes as asynchronous requests of the kernel, each submitted as its file is handed over. A
// file that the kernel does not take (no such requests, or the queue is full) is flushed by
// wait() itself. The context is taken at the first flush, so that a queue that flushes nothing
// costs nothing.
class AsyncFlushQueue final : public FlushQueue {
 public:
  explicit AsyncFlushQueue(std::size_t capacity) : requests_(capacity) {}
  AsyncFlushQueue(const AsyncFlushQueue&) = delete;
  AsyncFlushQueue& operator=(const AsyncFlushQueue&) = delete;
  // Requests still in flight, whose iocbs live here, end before this does: destroying the
  // context waits for them. Without any, the context is kept for another queue.
  ~AsyncFlushQueue() override {
    if (ctx_ == 0) return;
    if (in_flight_ == 0) {
      KeptContexts::instance().give_back(requests_.size(), ctx_);
    } else {
      ::syscall(SYS_io_destroy, ctx_);
    }
  }

  void start(Fd fd) override {
    const std::size_t at = files_.size();
    files_.push_back(fd);
    if (!usable_ || in_flight_ == requests_.size()) return;
    if (ctx_ == 0) {
      ctx_ = requests_.empty() ? 0 : KeptContexts::instance().take(requests_.size());
      if (ctx_ == 0) {
        usable_ = false;
        return;
      }
    }
    iocb& cb = requests_[in_flight_];
    cb = iocb{};
    cb.aio_data = at;
    cb.aio_fildes = static_cast<std::uint32_t>(fd);
    cb.aio_lio_opcode = IOCB_CMD_FSYNC;
    iocb* one = &cb;
    if (::syscall(SYS_io_submit, ctx_, 1L, &one) == 1) ++in_flight_;
  }

  std::vector<std::error_code> wait() override {
    std::vector<io_event> events(in_flight_);
    std::size_t got = 0;
    while (got < in_flight_) {
      const long n = ::syscall(SYS_io_getevents, ctx_, static_cast<long>(in_flight_ - got),
                               static_cast<long>(in_flight_ - got), events.data() + got, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::vector<bool> done(files_.size(), false);
    std::vector<std::error_code> out(files_.size());
    for (std::size_t k = 0; k < got; ++k) {
      const auto at = static_cast<std::size_t>(events[k].data);
      if (events[k].res < 0) out[at] = errno_code(static_cast<int>(-events[k].res));
      done[at] = true;
    }
    if (got < in_flight_) {
      // Requests whose end was not seen must end before their iocbs are reused: destroying the
      // context waits for them. Their files are flushed again below, and later ones one by one.
      ::syscall(SYS_io_destroy, ctx_);
      ctx_ = 0;
      usable_ = false;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!done[i] && ::fsync(files_[i]) != 0) out[i] = last_error();
    }
    files_.clear();
    in_flight_ = 0;
    return out;
  }

 private:
  aio_context_t ctx_ = 0;
  bool usable_ = true;  // cleared once the kernel took no context, or one had to be destroyed
  std::vector<iocb> requests_;
  std::size_t in_flight_ = 0;
  std::vector<Fd> files_;
};

}  // namespace

std::vector<std::error_code> PosixFileOps::fsync_files(std::span<const Fd> fds) {
  // All submitted together, then collected: the same queue as flushes started one by one.
  AsyncFlushQueue queue(fds.size());
  for (Fd fd : fds) queue.start(fd);
  return queue.wait();
}

std::unique_ptr<FlushQueue> FileOps::flush_queue(std::size_t capacity) {
  (void)capacity;
  return std::make_unique<CollectingFlushQueue>(*this);
}

std::unique_ptr<FlushQueue> PosixFileOps::flush_queue(std::size_t capacity) {
  return std::make_unique<AsyncFlushQueue>(capacity);
}

std::error_code PosixFileOps::close(Fd fd) {
  // On Linux the descriptor is gone even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

bool PosixFileOps::flushes_whole_file_system(Fd fd) {
  struct statfs st{};
  if (::fstatfs(fd, &st) != 0) return false;
  switch (st.f_type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

std::error_code PosixFileOps::sync_file_system(Fd fd) {
  if (!flushes_whole_file_system(fd)) return errno_code(ENOTSUP);
  if (::syncfs(fd) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::rename(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::remove_empty_dir(const stdfs::path& path) {
  if (::rmdir(path.c_str()) != 0) {
    // Some file systems say EEXIST for a folder that is not empty.
    if (errno == EEXIST) return errno_code(ENOTEMPTY);
    return last_error();
  }
  return {};
}

std::error_code PosixFileOps::make_dir(const stdfs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return last_error();
  return {};
}

std::error_code PosixFileOps::fsync_dir(const stdfs::path& path) {
  const bv::UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | kCloexec));
  if (!fd) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

FsResult<Fd> PosixFileOps::open_unnamed(const stdfs::path& dir) {
  // The name is given through the descriptor's entry in /proc; without /proc no file made here
  // could ever be named.
  static const bool named_through_proc = ::access("/proc/self/fd", X_OK) == 0;
  if (!named_through_proc) return std::unexpected(errno_code(EOPNOTSUPP));
  const int fd = open_retrying(AT_FDCWD, dir.c_str(), O_TMPFILE | O_WRONLY | kCloexec, 0644);
  if (fd >= 0) return fd;
  // A kernel or file system without unnamed files says one of these.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    return std::unexpected(errno_code(EOPNOTSUPP));
  }
  return std::unexpected(last_error());
}

std::error_code PosixFileOps::link_file(Fd fd, const stdfs::path& path) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return last_error();
  }
  return {};
}

FsResult<FileStat> PosixFileOps::lstat(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return from_stat(st);
}

FsResult<std::vector<DirEntry>> PosixFileOps::list_dir(const stdfs::path& path) {
  bv::UniqueFd fd(open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | kCloexec));
  if (!fd) return std::unexpected(last_error());
  return list_owned_dir(std::move(fd));
}

namespace {

FsResult<std::vector<DirEntry>> list_owned_dir(bv::UniqueFd fd) {
  const bv::UniqueDir listing = bv::UniqueDir::over(fd);
  if (!listing) return std::unexpected(last_error());
  DIR* dir = listing.get();
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), FileType::Other};
    switch (ent->d_type) {
      case DT_REG:
        e.type = FileType::Regular;
        break;
      case DT_DIR:
        e.type = FileType::Directory;
        break;
      case DT_LNK:
        e.type = FileType::Symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not fill d_type; ask for the entry itself.
        struct stat st{};
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          e.type = type_of_mode(st.st_mode);
        } else if (errno != ENOENT) {
          return std::unexpected(last_error());
        } else {
          continue;  // vanished while listing
        }
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// --- reads relative to an open folder ----------------------------------------------------------

static_assert(kCurrentDir == AT_FDCWD);

FsResult<Fd> FileOps::open_dir_at(Fd dir, const char* name) {
  const int fd = open_retrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kCloexec);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

FsResult<Fd> FileOps::open_read_at(Fd dir, const char* name) {
  const int fd = open_retrying(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | kCloexec);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

FsResult<std::vector<DirEntry>> FileOps::list_dir_at(Fd dir) {
  // The listing reads through a descriptor of its own from the folder's start, so that `dir`
  // stays open for the caller.
  bv::UniqueFd fd(open_retrying(dir, ".", O_RDONLY | O_DIRECTORY | kCloexec));
  if (!fd) return std::unexpected(last_error());
  return list_owned_dir(std::move(fd));
}

FsResult<FileStat> FileOps::lstat_at(Fd dir, const char* name) {
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return from_stat(st);
}

// --- process-wide instance -------------------------------------------------------------------

FileOps& file_ops() { return *current_ops().load(std::memory_order_acquire); }

ScopedFileOps::ScopedFileOps(FileOps& ops)
    : previous_(current_ops().exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { current_ops().store(previous_, std::memory_order_release); }

// --- File ------------------------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    ops_ = o.ops_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::start_write_back() { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::error_code File::close() {
  if (fd_ < 0) return {};
  const Fd fd = fd_;
  fd_ = -1;
  return ops_->close(fd);
}

// --- helpers ---------------------------------------------------------------------------------

FsResult<File> open_write(const stdfs::path& path, WriteMode mode, FileOps& ops) {
  auto fd = ops.open_write(path, mode);
  if (!fd) return std::unexpected(fd.error());
  return File(ops, *fd);
}

namespace {

// The file that an open for reading gave, once it is known to be a regular file; `stat`, when
// given, receives its metadata.
FsResult<File> regular_file(FsResult<Fd> fd, FileOps& ops, FileStat* stat) {
  if (!fd) return std::unexpected(fd.error());
  File file(ops, *fd);
  auto st = file.stat();
  if (!st) return std::unexpected(st.error());
  if (st->is_directory()) return std::unexpected(errno_code(EISDIR));
  if (!st->is_regular()) return std::unexpected(not_a_regular_file());
  if (stat) *stat = *st;
  return file;
}

}  // namespace

FsResult<File> open_read(const stdfs::path& path, FileOps& ops) {
  return regular_file(ops.open_read(path), ops, nullptr);
}

FsResult<File> open_dir_at(Fd dir, const char* name, FileOps& ops) {
  auto fd = ops.open_dir_at(dir, name);
  if (!fd) return std::unexpected(fd.error());
  return File(ops, *fd);
}

namespace {

// The whole of a file that regular_file opened, `st` being its metadata.
template <class Text>
FsResult<Text> read_whole(FsResult<File> file, const FileStat& st, std::uint64_t cap) {
  if (!file) return std::unexpected(file.error());
  if (st.size > cap) return std::unexpected(errno_code(EFBIG));
  Text out;
  // The file may grow while it is read: read until the end, within the cap. The first read asks
  // for more than the file holds, so that a file still of its measured size is known to end
  // there without a read that finds nothing (a system call per record saved); the text is
  // never moved to grow for it.
  out.reserve(static_cast<std::size_t>(st.size) + 4096);
  out.resize(static_cast<std::size_t>(st.size) + 4096);
  std::size_t have = 0;
  for (bool first = true;; first = false) {
    if (have == out.size()) {
      if (out.size() > cap) return std::unexpected(errno_code(EFBIG));
      out.resize(out.size() + 4096);
    }
    const std::size_t asked = out.size() - have;
    auto n = file->read(std::as_writable_bytes(std::span(out.data() + have, asked)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
    if (first && *n < asked && have == st.size) break;
  }
  if (have > cap) return std::unexpected(errno_code(EFBIG));
  out.resize(have);
  return out;
}

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

FsResult<std::string> read_file(const stdfs::path& path, std::uint64_t cap, FileOps& ops) {
  FileStat st;
  return read_whole<std::string>(regular_file(ops.open_read(path), ops, &st), st, cap);
}

FsResult<DroppableText> read_file_droppable(const stdfs::path& path, std::uint64_t cap,
                                            FileOps& ops) {
  FileStat st;
  return read_whole<DroppableText>(regular_file(ops.open_read(path), ops, &st), st, cap);
}

FsResult<DroppableText> read_file_droppable_at(Fd dir, const char* name, std::uint64_t cap,
                                               FileStat* stat, FileOps& ops) {
  FileStat st;
  auto text =
      read_whole<DroppableText>(regular_file(ops.open_read_at(dir, name), ops, &st), st, cap);
  if (text && stat) *stat = st;
  return text;
}

DroppableText::DroppableText(DroppableText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      dropped_(std::exchange(other.dropped_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

DroppableText::~DroppableText() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void DroppableText::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (!mapped_ && n <= kHeapTextLimit) {
    void* at = std::realloc(data_, n);
    if (at == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(at);
    capacity_ = n;
    return;
  }
  const std::size_t pages = (n + page_size() - 1) / page_size() * page_size();
  if (!mapped_) {
    // Past the heap's share: the bytes so far move into a mapping of their own.
    void* at = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(at, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(at);
    mapped_ = true;
  } else {
    void* at = ::mremap(data_, capacity_, pages, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(at);
  }
  capacity_ = pages;
}

void DroppableText::resize(std::size_t n) {
  if (n > capacity_) reserve(std::max(n, 2 * capacity_));
  size_ = n;
}

void DroppableText::drop_before(std::size_t n) {
  if (!mapped_) return;
  const std::size_t end = std::min(n, size_) / page_size() * page_size();
  if (end <= dropped_) return;
  ::madvise(data_ + dropped_, end - dropped_, MADV_DONTNEED);
  dropped_ = end;
}

std::error_code create_dirs(const stdfs::path& dir, std::vector<stdfs::path>* created,
                            FileOps& ops) {
  // Find the deepest existing ancestor, then create the rest downwards.
  std::vector<stdfs::path> missing;
  stdfs::path cur = dir;
  while (!cur.empty()) {
    auto st = ops.lstat(cur);
    if (st) {
      if (st->is_directory()) break;
      if (st->is_link()) {
        // A link is accepted only when it leads to a folder.
        std::error_code ec;
        if (stdfs::is_directory(cur, ec)) break;
      }
      return errno_code(ENOTDIR);
    }
    if (st.error() != std::errc::no_such_file_or_directory) return st.error();
    missing.push_back(cur);
    stdfs::path parent = cur.parent_path();
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec = ops.make_dir(*it);
    if (ec == std::errc::file_exists) {
      // Another writer made it meanwhile; it must be a folder now.
      auto st = ops.lstat(*it);
      if (st && st->is_directory()) continue;
      return st ? errno_code(ENOTDIR) : st.error();
    }
    if (ec) return ec;
    if (created != nullptr) created->push_back(*it);
  }
  return {};
}

stdfs::path temp_path_for(const stdfs::path& path) {
  stdfs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::error_code write_file_atomic(const stdfs::path& path, std::string_view content,
                                  DirSync dir_sync, FileOps& ops) {
  return write_file_atomic_with(
      path, [&](File& file) { return file.write_all(content); }, dir_sync, ops);
}

std::error_code write_file_atomic_with(const stdfs::path& path,
                                       const std::function<std::error_code(File&)>& write,
                                       DirSync dir_sync, FileOps& ops) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return errno_code(EINVAL);
  std::vector<stdfs::path> created;
  if (auto ec = create_dirs(parent, &created, ops)) return ec;

  const stdfs::path tmp = temp_path_for(path);
  auto file = open_write(tmp, WriteMode::Truncate, ops);
  if (!file) return file.error();
  if (auto ec = write(*file)) return ec;
  if (auto ec = file->fsync()) return ec;
  if (auto ec = ops.rename(tmp, path)) return ec;
  if (auto ec = file->close()) return ec;
  if (dir_sync == DirSync::Yes) {
    if (auto ec = ops.fsync_dir(parent)) return ec;
    // A folder made for this write is durable only once its own parent is flushed too.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      if (auto ec = ops.fsync_dir(it->parent_path())) return ec;
    }
  }
  return {};
}

std::error_code remove_tree(const stdfs::path& dir, FileOps& ops) {
  auto st = ops.lstat(dir);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return {};
    return st.error();
  }
  if (!st->is_directory()) {
    auto ec = ops.remove_file(dir);
    return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  }
  auto entries = ops.list_dir(dir);
  if (!entries) {
    if (entries.error() == std::errc::no_such_file_or_directory) return {};
    return entries.error();
  }
  for (const auto& e : *entries) {
    const stdfs::path child = dir / e.name;
    std::error_code ec;
    if (e.type == FileType::Directory) {
      ec = remove_tree(child, ops);
    } else {
      ec = ops.remove_file(child);
      if (ec == std::errc::no_such_file_or_directory) ec.clear();
    }
    if (ec) return ec;
  }
  auto ec = ops.remove_empty_dir(dir);
  return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
}

}  // namespace lumaret::fs
