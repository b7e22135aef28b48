/*
 * Records and replays the file changes of a run so tests can rebuild what a crash or power cut
 * would leave on disk. TreeSnapshot reads a folder tree into a sorted map and writes it back, and
 * compared_view turns a snapshot into strings for comparison. CrashingFileOps passes each call to
 * a PosixFileOps member and counts and logs each successful change under one mutex; from the crash
 * point on, every change is refused with EIO. A private inode model replays that log over a
 * snapshot taken before the run and tracks current and flushed data and folder entries, and the
 * three views choose between them. Callers capture the tree first, run the engine through
 * CrashingFileOps, then ask for views with that same snapshot.
 */
#include "faulty_fs_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "lumaret/records.h"

namespace lumaret::test {

namespace stdfs = std::filesystem;

// --- TreeSnapshot ----------------------------------------------------------------------------

TreeSnapshot TreeSnapshot::capture(const stdfs::path& root) {
  // lstat is used instead of following links, and recursive_directory_iterator does not descend
  // through symlinked folders by default, so a link is recorded as a link and never as its
  // target's contents.
  TreeSnapshot out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + rel);
    Node node;
    if (S_ISDIR(st.st_mode)) {
      node.dir = true;
    } else if (S_ISLNK(st.st_mode)) {
      node.link = stdfs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      // The buffer is sized from st_size and the gcount check rejects a short read; a zero-size
      // file passes the check without any bytes being read.
      node.content.resize(static_cast<std::size_t>(st.st_size));
      in.read(node.content.data(), static_cast<std::streamsize>(node.content.size()));
      if (in.gcount() != static_cast<std::streamsize>(node.content.size())) {
        throw std::runtime_error("cannot read " + rel);
      }
      // Only regular files get a time; folders and links keep 0, so their times never affect a
      // comparison.
      node.mtime_sec = st.st_mtim.tv_sec;
      node.mtime_nsec = st.st_mtim.tv_nsec;
    } else {
      // Sockets, FIFOs and device nodes are refused because restore could not recreate them.
      throw std::runtime_error("unexpected file type at " + rel);
    }
    out.nodes.emplace(rel, std::move(node));
  }
  return out;
}

void TreeSnapshot::restore(const stdfs::path& root) const {
  stdfs::create_directories(root);
  // The map is walked in key order, so a folder ("a") is created before anything below it ("a/b");
  // create_directory on a folder that already exists is not an error.
  for (const auto& [rel, node] : nodes) {
    const stdfs::path path = root / rel;
    if (node.dir) {
      stdfs::create_directory(path);
      continue;
    }
    if (!node.link.empty()) {
      stdfs::create_symlink(node.link, path);
      continue;
    }
    {
      // The stream is scoped so it is flushed and closed before utimensat; a write landing after
      // the time is set would overwrite the restored modification time.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(node.content.data(), static_cast<std::streamsize>(node.content.size()));
      if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // UTIME_OMIT leaves the access time as it is; only the modification time is set. Only regular
    // files reach this point, so following links with flag 0 does not matter.
    const timespec times[2] = {{0, UTIME_OMIT}, {node.mtime_sec, node.mtime_nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      throw std::runtime_error("cannot set the time of " + path.string());
    }
  }
}

ComparedView compared_view(const TreeSnapshot& tree, bool settled) {
  ComparedView out;
  for (const auto& [path, node] : tree.nodes) {
    // Lock files are dropped in both settled and unsettled views.
    if (path.starts_with(".lumaret/locks")) continue;
    // The job-folder check is a plain prefix test, so any path starting with that text is skipped
    // in an unsettled view.
    if (!settled && (node.dir || path.starts_with(".lumaret/jobs") || path.ends_with(".tmp"))) {
      continue;
    }
    if (node.dir) {
      out[path] = "dir";
    } else if (!node.link.empty()) {
      out[path] = "link to " + node.link;
    } else if (path.starts_with(".lumaret/mods/") && path.ends_with(".json")) {
      // State records are parsed, their per-file times are zeroed and they are written again, so
      // two records that differ only in times produce the same string; a record that fails to
      // parse is compared by its error text.
      auto state = parse_state(node.content);
      if (!state) {
        out[path] = "unreadable state: " + state.error().text;
        continue;
      }
      for (Rec& rec : state->files) rec.mtime = 0;
      out[path] = write_state(*state);
    } else {
      out[path] = node.content;
    }
  }
  return out;
}

// --- recording -------------------------------------------------------------------------------

CrashingFileOps::CrashingFileOps(stdfs::path root, std::size_t crash_at)
    : root_(std::move(root)), crash_at_(crash_at) {}

std::size_t CrashingFileOps::changes() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool CrashingFileOps::crashed() const {
  std::lock_guard lock(mutex_);
  return crashed_;
}

bool CrashingFileOps::outside_root() const {
  std::lock_guard lock(mutex_);
  return outside_;
}

// This mode is read by flushes_whole_file_system and sync_file_system on their next call.
void CrashingFileOps::set_whole_file_system_flush(WholeFlush mode) {
  std::lock_guard lock(mutex_);
  whole_flush_ = mode;
}

// The folder is read by lstat and sync_file_system; it is stored as given and never normalised.
void CrashingFileOps::set_other_file_system(std::string folder) {
  std::lock_guard lock(mutex_);
  other_fs_ = std::move(folder);
}

namespace {
// Whether the root-relative `rel` is `folder` or lies below it.
bool at_or_below(std::string_view rel, std::string_view folder) {
  // With folder "jobs": "jobs" and "jobs/a" match, "jobs2" does not; an empty folder matches
  // nothing.
  return !folder.empty() && rel.starts_with(folder) &&
         (rel.size() == folder.size() || rel[folder.size()] == '/');
}
}  // namespace

// Counts the same way as done_, leaving out Close. Example: OpenWrite, Write, Close, Rename with
// match on Rename gives 3. Passed as crash_at, that count lets the matching change through and
// refuses the next one, because admit refuses once done_ reaches crash_at.
std::optional<std::size_t> CrashingFileOps::changes_through(
    const std::function<bool(const Change&)>& match) const {
  std::lock_guard lock(mutex_);
  std::size_t counted = 0;
  for (const Change& c : log_) {
    if (c.kind != Kind::Close) ++counted;
    if (match(c)) return counted;
  }
  return std::nullopt;
}

bool CrashingFileOps::admit(std::unique_lock<std::mutex>& lock) {
  // The mutex is held on return in both cases. Callers keep it across the real call and the log
  // append, so the log order is the order in which the disk changed. crashed_ stays set; with
  // crash_at 0 the very first change is refused.
  lock = std::unique_lock(mutex_);
  if (done_ >= crash_at_) {
    crashed_ = true;
    return false;
  }
  return true;
}

std::string CrashingFileOps::relative(const stdfs::path& path) {
  // The caller must hold the mutex, because this writes outside_. The root itself gives "." and is
  // returned as ""; an empty result or one starting with ".." marks the path as outside the root.
  const std::string rel = path.lexically_normal().lexically_relative(root_).generic_string();
  if (rel.empty() || rel.starts_with("..")) outside_ = true;
  return rel == "." ? std::string() : rel;
}

namespace {
std::error_code eio() { return fs::errno_code(EIO); }
}  // namespace

fs::FsResult<fs::Fd> CrashingFileOps::open_write(const stdfs::path& path, fs::WriteMode mode) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return std::unexpected(eio());
  // A failed real call is neither counted nor logged, so done_ counts only changes that reached
  // the disk.
  auto fd = real_.open_write(path, mode);
  if (fd) {
    ++done_;
    log_.push_back(
        Change{.kind = Kind::OpenWrite, .path = relative(path), .fd = *fd, .mode = mode});
  }
  return fd;
}

fs::FsResult<fs::Fd> CrashingFileOps::open_read(const stdfs::path& path) {
  // Opening for reading changes nothing, so it skips admit and keeps working after the crash
  // point. The path is kept so that a flush through this descriptor can be found by name during
  // replay.
  auto fd = real_.open_read(path);
  if (fd) {
    std::lock_guard lock(mutex_);
    reading_[*fd] = path.lexically_normal().lexically_relative(root_).generic_string();
  }
  return fd;
}

std::error_code CrashingFileOps::write_all(fs::Fd fd, std::span<const std::byte> data) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.write_all(fd, data);
  if (!ec) {
    ++done_;
    log_.push_back(
        Change{.kind = Kind::Write,
               .fd = fd,
               .data = std::string(reinterpret_cast<const char*>(data.data()), data.size())});
  }
  return ec;
}

fs::FsResult<std::size_t> CrashingFileOps::read(fs::Fd fd, std::span<std::byte> buf) {
  // Reads and fstat are not changes: they are neither counted nor refused.
  return real_.read(fd, buf);
}

fs::FsResult<fs::FileStat> CrashingFileOps::fstat(fs::Fd fd) { return real_.fstat(fd); }

std::error_code CrashingFileOps::truncate(fs::Fd fd, std::uint64_t size) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.truncate(fd, size);
  if (!ec) {
    ++done_;
    log_.push_back(Change{.kind = Kind::Truncate, .fd = fd, .size = size});
  }
  return ec;
}

std::error_code CrashingFileOps::fsync_file(fs::Fd fd) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.fsync_file(fd);
  if (!ec) {
    // The file's time after the flush is what the power-cut view gives it. If this fstat fails,
    // the flush that already happened is neither counted nor logged.
    auto st = real_.fstat(fd);
    if (!st) return st.error();
    ++done_;
    auto reading = reading_.find(fd);
    log_.push_back(Change{.kind = Kind::FsyncFile,
                          .path = reading == reading_.end() ? std::string() : reading->second,
                          .fd = fd,
                          .mtime_sec = st->mtime_sec,
                          .mtime_nsec = st->mtime_nsec});
  }
  return ec;
}

std::error_code CrashingFileOps::close(fs::Fd fd) {
  // Closing changes nothing on the disk and always happens, also after the crash point, so that
  // no descriptor leaks; it is recorded because descriptor numbers are reused.
  std::lock_guard lock(mutex_);
  log_.push_back(Change{.kind = Kind::Close, .fd = fd});
  // Forgetting the number here keeps a later whole-file-system flush from calling fstat on an
  // unrelated file that reuses it.
  unnamed_open_.erase(fd);
  reading_.erase(fd);
  return real_.close(fd);
}

bool CrashingFileOps::flushes_whole_file_system(fs::Fd) {
  std::lock_guard lock(mutex_);
  // Failing still answers yes, so the caller goes on to sync_file_system and gets EIO.
  return whole_flush_ != WholeFlush::None;
}

std::error_code CrashingFileOps::sync_file_system(fs::Fd) {
  std::unique_lock<std::mutex> lock;
  // admit comes first, so after the crash point the result is EIO whatever the mode. The ENOTSUP
  // and EIO outcomes are neither counted nor logged, and no real flush is ever issued.
  if (!admit(lock)) return eio();
  if (whole_flush_ == WholeFlush::None) return fs::errno_code(ENOTSUP);
  if (whole_flush_ == WholeFlush::Failing) return eio();
  Change c{.kind = Kind::SyncFileSystem, .path = other_fs_};
  // The times of every regular file then present are stored because a whole flush makes times
  // durable as well. Files at or below the other-file-system folder are skipped.
  for (auto it = stdfs::recursive_directory_iterator(root_); it != stdfs::end(it); ++it) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string rel = it->path().lexically_relative(root_).generic_string();
    if (at_or_below(rel, other_fs_)) continue;
    c.mtimes[std::move(rel)] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  for (fs::Fd fd : unnamed_open_) {
    struct stat st{};
    // Open files without a name have no path, so their times are read through the descriptor.
    if (::fstat(fd, &st) == 0) c.unnamed_mtimes[fd] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  ++done_;
  log_.push_back(std::move(c));
  return {};
}

std::error_code CrashingFileOps::rename(const stdfs::path& from, const stdfs::path& to) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.rename(from, to);
  if (!ec) {
    ++done_;
    // Both paths are stored relative to the root, and either one lying outside it sets outside_.
    log_.push_back(Change{.kind = Kind::Rename, .path = relative(from), .to = relative(to)});
  }
  return ec;
}

std::error_code CrashingFileOps::remove_file(const stdfs::path& path) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.remove_file(path);
  if (!ec) {
    ++done_;
    log_.push_back(Change{.kind = Kind::RemoveFile, .path = relative(path)});
  }
  return ec;
}

std::error_code CrashingFileOps::remove_empty_dir(const stdfs::path& path) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.remove_empty_dir(path);
  if (!ec) {
    ++done_;
    log_.push_back(Change{.kind = Kind::RemoveDir, .path = relative(path)});
  }
  return ec;
}

std::error_code CrashingFileOps::make_dir(const stdfs::path& path) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.make_dir(path);
  if (!ec) {
    ++done_;
    log_.push_back(Change{.kind = Kind::MakeDir, .path = relative(path)});
  }
  return ec;
}

std::error_code CrashingFileOps::fsync_dir(const stdfs::path& path) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.fsync_dir(path);
  if (!ec) {
    ++done_;
    log_.push_back(Change{.kind = Kind::FsyncDir, .path = relative(path)});
  }
  return ec;
}

fs::FsResult<fs::FileStat> CrashingFileOps::lstat(const stdfs::path& path) {
  auto st = real_.lstat(path);
  std::lock_guard lock(mutex_);
  if (st && !other_fs_.empty()) {
    const std::string rel = path.lexically_normal().lexically_relative(root_).generic_string();
    // Inverting the device number makes it differ from the root's device, so the engine sees a
    // mount boundary at and below that folder.
    if (at_or_below(rel, other_fs_)) st->device = ~st->device;
  }
  return st;
}

fs::FsResult<std::vector<fs::DirEntry>> CrashingFileOps::list_dir(const stdfs::path& path) {
  return real_.list_dir(path);
}

void CrashingFileOps::set_unnamed_files(bool offered) {
  std::lock_guard lock(mutex_);
  unnamed_offered_ = offered;
}

fs::FsResult<fs::Fd> CrashingFileOps::open_unnamed(const stdfs::path& dir) {
  std::unique_lock<std::mutex> lock;
  // admit runs before the support check, so after the crash point the result is EIO even when
  // unnamed files are turned off; an EOPNOTSUPP refusal is not counted.
  if (!admit(lock)) return std::unexpected(eio());
  if (!unnamed_offered_) return std::unexpected(fs::errno_code(EOPNOTSUPP));
  auto fd = real_.open_unnamed(dir);
  if (fd) {
    ++done_;
    // Tracked so sync_file_system can read this file's time through its descriptor until close.
    unnamed_open_.insert(*fd);
    log_.push_back(Change{.kind = Kind::OpenUnnamed, .path = relative(dir), .fd = *fd});
  }
  return fd;
}

std::error_code CrashingFileOps::link_file(fs::Fd fd, const stdfs::path& path) {
  std::unique_lock<std::mutex> lock;
  if (!admit(lock)) return eio();
  auto ec = real_.link_file(fd, path);
  if (!ec) {
    ++done_;
    // After linking, writes through fd still change the same inode, now reachable by name.
    log_.push_back(Change{.kind = Kind::LinkFile, .path = relative(path), .fd = fd});
  }
  return ec;
}

// --- replay ----------------------------------------------------------------------------------

namespace {

// The model of one file-system object. Files keep their current and their flushed content;
// folders their current and their flushed entries. Inode numbers are never reused.
struct Inode {
  bool dir = false;
  std::string link;
  // Current bytes; durable_data is what a flush last made permanent.
  std::string data;
  std::string durable_data;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // Name to index in the model's inode vector; durable_entries is the set of names the folder's
  // last flush made permanent.
  std::map<std::string, std::size_t> entries;
  std::map<std::string, std::size_t> durable_entries;
};

class Model {
 public:
  explicit Model(const TreeSnapshot& before) {
    // Inode 0 is the root folder.
    inodes_.push_back(Inode{.dir = true});
    // Snapshot keys come in map order, so a folder's inode and entry exist before parent_of looks
    // up its children. Each starts with current and durable state equal.
    for (const auto& [rel, node] : before.nodes) {
      auto [parent, name] = parent_of(rel);
      Inode inode;
      inode.dir = node.dir;
      inode.link = node.link;
      inode.data = inode.durable_data = node.content;
      inode.mtime_sec = node.mtime_sec;
      inode.mtime_nsec = node.mtime_nsec;
      const std::size_t id = add(std::move(inode));
      inodes_[parent].entries[name] = id;
      inodes_[parent].durable_entries[name] = id;
    }
  }

  void apply(const CrashingFileOps::Change& c) {
    using Kind = CrashingFileOps::Kind;
    switch (c.kind) {
      case Kind::OpenWrite: {
        auto [parent, name] = parent_of(c.path);
        auto& entries = inodes_[parent].entries;
        std::size_t id;
        // An existing name keeps its inode and is emptied only in Truncate mode; a new name gets a
        // fresh inode at once.
        if (auto it = entries.find(name); it != entries.end()) {
          id = it->second;
          if (c.mode == fs::WriteMode::Truncate) inodes_[id].data.clear();
        } else {
          id = add(Inode{});
          inodes_[parent].entries[name] = id;
        }
        open_[c.fd] = Open{id, c.mode == fs::WriteMode::Append, 0};
        break;
      }
      case Kind::Write: {
        Open& o = open_.at(c.fd);
        std::string& data = inodes_[o.inode].data;
        // Example: data "abcd" at pos 2, writing "XYZ" grows it to 5 bytes and gives "abXYZ". In
        // append mode pos first jumps to the end, so "ab" plus "XY" gives "abXY".
        if (o.append) o.pos = data.size();
        if (data.size() < o.pos + c.data.size()) data.resize(o.pos + c.data.size());
        data.replace(o.pos, c.data.size(), c.data);
        o.pos += c.data.size();
        break;
      }
      case Kind::Truncate:
        // Growing pads with zero bytes, as truncate does on disk.
        inodes_[open_.at(c.fd).inode].data.resize(c.size);
        break;
      case Kind::FsyncFile: {
        auto written = open_.find(c.fd);
        // lookup throws out_of_range if a read-only file's path is no longer in the current tree.
        Inode& inode = inodes_[written != open_.end() ? written->second.inode : lookup(c.path)];
        inode.durable_data = inode.data;
        inode.mtime_sec = c.mtime_sec;
        inode.mtime_nsec = c.mtime_nsec;
        break;
      }
      case Kind::Close:
        // Dropped so a reused descriptor number later refers to its new inode.
        open_.erase(c.fd);
        break;
      case Kind::Rename: {
        auto [from_parent, from_name] = parent_of(c.path);
        auto [to_parent, to_name] = parent_of(c.to);
        const std::size_t id = inodes_[from_parent].entries.at(from_name);
        inodes_[from_parent].entries.erase(from_name);
        // Any inode already at the target name loses that entry. Only current entries change;
        // durable entries follow when each parent folder is flushed.
        inodes_[to_parent].entries[to_name] = id;
        break;
      }
      case Kind::RemoveFile:
      case Kind::RemoveDir: {
        auto [parent, name] = parent_of(c.path);
        // The inode stays in the vector, and a durable entry may still point to it.
        inodes_[parent].entries.erase(name);
        break;
      }
      case Kind::MakeDir: {
        auto [parent, name] = parent_of(c.path);
        inodes_[parent].entries[name] = add(Inode{.dir = true});
        break;
      }
      case Kind::FsyncDir: {
        Inode& dir = inodes_[lookup(c.path)];
        // Only the folder's own names become durable; the files it names keep their own durable
        // data.
        dir.durable_entries = dir.entries;
        break;
      }
      case Kind::SyncFileSystem: {
        std::set<std::size_t> elsewhere;  // on the file system that the flush leaves out
        // The left-out subtree is found through current entries; a missing folder leaves nothing
        // out.
        if (auto other = c.path.empty() ? std::nullopt : find(c.path)) gather(*other, elsewhere);
        for (std::size_t id = 0; id < inodes_.size(); ++id) {
          if (elsewhere.contains(id)) continue;
          inodes_[id].durable_data = inodes_[id].data;
          inodes_[id].durable_entries = inodes_[id].entries;
        }
        // Times are matched by path in the current tree, so they reach the same files the real
        // walk saw.
        take_times(0, "", c.mtimes);
        for (const auto& [fd, mtime] : c.unnamed_mtimes) {
          Inode& inode = inodes_[open_.at(fd).inode];
          inode.mtime_sec = mtime.first;
          inode.mtime_nsec = mtime.second;
        }
        break;
      }
      case Kind::OpenUnnamed:
        // The inode is in no folder until LinkFile gives it a name.
        open_[c.fd] = Open{add(Inode{}), false, 0};
        break;
      case Kind::LinkFile: {
        auto [parent, name] = parent_of(c.path);
        inodes_[parent].entries[name] = open_.at(c.fd).inode;
        break;
      }
    }
  }

  // The tree with the flushed or the current folder entries, and the flushed or the current
  // file data.
  TreeSnapshot view(bool durable_entries, bool durable_data) const {
    TreeSnapshot out;
    walk(0, "", durable_entries, durable_data, out);
    return out;
  }

 private:
  struct Open {
    std::size_t inode;
    bool append;
    // Byte offset of the next write through this descriptor.
    std::size_t pos;
  };

  std::size_t add(Inode inode) {
    inodes_.push_back(std::move(inode));
    // The index is the inode's id; removal never frees it, so ids stay unique.
    return inodes_.size() - 1;
  }

  // The folder inode of the current tree at `rel` ("" is the root).
  std::size_t lookup(const std::string& rel) const {
    auto id = find(rel);
    if (!id) throw std::out_of_range("no " + rel + " in the replayed tree");
    return *id;
  }

  // The inode of the current tree at `rel` ("" is the root), if there is one.
  std::optional<std::size_t> find(const std::string& rel) const {
    // Walks one name at a time through current entries, never durable ones. Example: "a/b" finds
    // "a" in the root, then "b" in a's entries; "" returns the root.
    std::size_t id = 0;
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      auto it = inodes_[id].entries.find(rel.substr(start, slash - start));
      if (it == inodes_[id].entries.end()) return std::nullopt;
      id = it->second;
      start = slash + 1;
    }
    return id;
  }

  // Folder `id` and everything in its current tree.
  void gather(std::size_t id, std::set<std::size_t>& out) const {
    // Follows current entries only, so a folder renamed into the left-out folder counts as left
    // out.
    out.insert(id);
    for (const auto& [name, child] : inodes_[id].entries) gather(child, out);
  }

  std::pair<std::size_t, std::string> parent_of(const std::string& rel) const {
    const auto slash = rel.rfind('/');
    // "a" gives the root and "a"; "a/b/c" gives the inode of "a/b" and "c". A missing parent
    // throws out_of_range.
    if (slash == std::string::npos) return {0, rel};
    return {lookup(rel.substr(0, slash)), rel.substr(slash + 1)};
  }

  // Gives the files of the current tree below folder `id` the modification times in `mtimes`.
  void take_times(std::size_t id, const std::string& prefix,
                  const std::map<std::string, std::pair<std::int64_t, std::int64_t>>& mtimes) {
    for (const auto& [name, child] : inodes_[id].entries) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      Inode& inode = inodes_[child];
      // Files missing from mtimes keep the time of their last flush or of before the run.
      if (inode.dir) {
        take_times(child, rel, mtimes);
      } else if (auto it = mtimes.find(rel); it != mtimes.end()) {
        inode.mtime_sec = it->second.first;
        inode.mtime_nsec = it->second.second;
      }
    }
  }

  void walk(std::size_t id, const std::string& prefix, bool durable_entries, bool durable,
            TreeSnapshot& out) const {
    const Inode& dir = inodes_[id];
    // The same choice of entries is made at every depth, so a durable view shows each folder's
    // durable names, even for a folder reached through another folder's durable entry.
    for (const auto& [name, child] : durable_entries ? dir.durable_entries : dir.entries) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      const Inode& inode = inodes_[child];
      TreeSnapshot::Node node;
      node.dir = inode.dir;
      node.link = inode.link;
      // Folders and links get no content or times. Times are given only in the durable-data view,
      // so current_view leaves them 0.
      if (!inode.dir && inode.link.empty()) {
        node.content = durable ? inode.durable_data : inode.data;
        if (durable) {
          node.mtime_sec = inode.mtime_sec;
          node.mtime_nsec = inode.mtime_nsec;
        }
      }
      out.nodes.emplace(rel, std::move(node));
      if (inode.dir) walk(child, rel, durable_entries, durable, out);
    }
  }

  // Indexed by inode id, with the root at 0.
  std::vector<Inode> inodes_;
  // Write-open and unnamed descriptors only; read-only ones are found by path.
  std::unordered_map<fs::Fd, Open> open_;
};

}  // namespace

TreeSnapshot CrashingFileOps::replay(const TreeSnapshot& before, bool durable_entries,
                                     bool durable_data) const {
  // The model is rebuilt from the full log on every call, so views can be taken at any time and in
  // any order. A log that does not fit the given snapshot makes apply throw out_of_range.
  std::lock_guard lock(mutex_);
  Model model(before);
  for (const Change& c : log_) model.apply(c);
  return model.view(durable_entries, durable_data);
}

TreeSnapshot CrashingFileOps::power_cut_view(const TreeSnapshot& before) const {
  // Durable entries and durable data: only what some flush reached.
  return replay(before, true, true);
}

TreeSnapshot CrashingFileOps::names_kept_view(const TreeSnapshot& before) const {
  // Current entries with durable data.
  return replay(before, false, true);
}

TreeSnapshot CrashingFileOps::current_view(const TreeSnapshot& before) const {
  // Current entries and current data, which should match a fresh capture of the disk apart from
  // times.
  return replay(before, false, false);
}

}  // namespace lumaret::test
