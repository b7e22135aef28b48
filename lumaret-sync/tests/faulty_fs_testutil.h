#pragma once
// Crash simulation for the engine's file-operations layer.
//
// `CrashingFileOps` passes every operation through to the real file system and records each
// change (file opened for writing, written, truncated, flushed; rename, file or folder removed,
// folder made or flushed) in the order in which they happen. From its `crash_at`-th change on it
// refuses every change with EIO without doing it, as if the process had died there: the disk
// then holds exactly the first `crash_at` changes, which is what a killed process leaves.
//
// `power_cut_view` replays the recorded changes over the folder's state before the run and gives
// what a power cut at the crash point leaves instead: file data written since the file's last
// flush is lost (a file keeps the content and modification time of its last flush, or of before
// the run), and folder entries created, renamed or removed since the folder's last flush are
// lost (the folder keeps the entries of its last flush, or of before the run). A flush of the
// whole file system makes every file's data and every folder's entries so far durable (unless
// `set_whole_file_system_flush` offers none, or one that fails). A file made without a name is
// data without a folder entry until it is linked; its link is a folder entry like any other.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumaret-sync/src/fs.h"

namespace lumaret::test {

// A folder tree: every folder, file and symbolic link below a root, files with content and
// modification time (links are not followed).
struct TreeSnapshot {
  struct Node {
    bool dir = false;
    std::string link;  // the target of a symbolic link; empty for files and folders
    std::string content;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const Node&, const Node&) = default;
  };
  // Relative "/"-separated path -> node; the root itself is not listed. Parents sort before
  // their children.
  std::map<std::string, Node> nodes;
  friend bool operator==(const TreeSnapshot&, const TreeSnapshot&) = default;

  static TreeSnapshot capture(const std::filesystem::path& root);
  // Creates the tree below `root` (which must be missing or empty), modification times included.
  void restore(const std::filesystem::path& root) const;
};

// A tree as the engine's crash and kill tests compare it: path -> "dir", "link to <target>" or
// the file's content, state records with their times left out (files staged in another run carry
// other times). Unsettled views (`settled` false) leave out folders, the job folders and
// temporary record files, which an interrupted operation may leave. Lock files are no records and
// never part of a view.
using ComparedView = std::map<std::string, std::string>;
[[nodiscard]] ComparedView compared_view(const TreeSnapshot& tree, bool settled);

class CrashingFileOps final : public fs::FileOps {
 public:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  enum class Kind : std::uint8_t {
    OpenWrite,
    Write,
    Truncate,
    FsyncFile,  // `fd`; `path` too for a file open for reading only
    Close,
    Rename,
    RemoveFile,
    RemoveDir,
    MakeDir,
    FsyncDir,
    SyncFileSystem,  // `path`: the folder on a file system of its own that it leaves out
    OpenUnnamed,     // a file without a name: `fd` only (`path` is its folder)
    LinkFile,        // `fd` takes the name `path`
  };
  struct Change {
    Kind kind;
    std::string path;  // relative to the root
    std::string to;    // rename target
    fs::Fd fd = -1;
    fs::WriteMode mode = fs::WriteMode::Truncate;
    std::string data;            // bytes written
    std::uint64_t size = 0;      // truncate
    std::int64_t mtime_sec = 0;  // flushed file's modification time
    std::int64_t mtime_nsec = 0;
    // Whole-file-system flush: the modification times of the files below the root then.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> mtimes;
    // ... and those of the open files without a name, by descriptor.
    std::map<fs::Fd, std::pair<std::int64_t, std::int64_t>> unnamed_mtimes;
  };

  // Records changes below `root`; a change of a path outside it is counted as a fault
  // (`outside_root()`).
  explicit CrashingFileOps(std::filesystem::path root, std::size_t crash_at = kNever);

  // Changes done so far (refused ones not counted).
  [[nodiscard]] std::size_t changes() const;
  [[nodiscard]] bool crashed() const;
  [[nodiscard]] bool outside_root() const;
  // What the simulated file system offers as a flush of the whole file system.
  enum class WholeFlush : std::uint8_t {
    Full,     // a full flush (the default)
    None,     // none: flushes_whole_file_system says no, sync_file_system fails with ENOTSUP
    Failing,  // offered, but it fails with EIO without flushing, as after a lost write-back
  };
  void set_whole_file_system_flush(WholeFlush mode);
  // Puts the folder `folder` (relative to the root) on a file system of its own, as a mount
  // inside the root would: lstat at and below it reports another device, and a flush of the
  // whole file system leaves it and everything in it out. Empty (the default) for none.
  void set_other_file_system(std::string folder);

  // The number of changes up to and including the first recorded change that `match` accepts.
  [[nodiscard]] std::optional<std::size_t> changes_through(
      const std::function<bool(const Change&)>& match) const;

  // The tree after a power cut at the crash point, given the tree before the run.
  [[nodiscard]] TreeSnapshot power_cut_view(const TreeSnapshot& before) const;
  // A power cut after the file system wrote out its folder entries but not the file data that
  // no flush reached (a journal commit for another file takes the entries along): every entry
  // as it is now, files with the data of their last flush.
  [[nodiscard]] TreeSnapshot names_kept_view(const TreeSnapshot& before) const;
  // The tree that the recorded changes produce (what is on the disk now), modification times
  // left out; a check of the recording itself.
  [[nodiscard]] TreeSnapshot current_view(const TreeSnapshot& before) const;

  fs::FsResult<fs::Fd> open_write(const std::filesystem::path& path, fs::WriteMode mode) override;
  fs::FsResult<fs::Fd> open_read(const std::filesystem::path& path) override;
  std::error_code write_all(fs::Fd fd, std::span<const std::byte> data) override;
  fs::FsResult<std::size_t> read(fs::Fd fd, std::span<std::byte> buf) override;
  fs::FsResult<fs::FileStat> fstat(fs::Fd fd) override;
  std::error_code truncate(fs::Fd fd, std::uint64_t size) override;
  std::error_code fsync_file(fs::Fd fd) override;
  std::error_code close(fs::Fd fd) override;
  bool flushes_whole_file_system(fs::Fd fd) override;
  // Recorded only: the simulated flush is what counts for the power-cut view.
  std::error_code sync_file_system(fs::Fd fd) override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  std::error_code remove_file(const std::filesystem::path& path) override;
  std::error_code remove_empty_dir(const std::filesystem::path& path) override;
  std::error_code make_dir(const std::filesystem::path& path) override;
  std::error_code fsync_dir(const std::filesystem::path& path) override;
  fs::FsResult<fs::FileStat> lstat(const std::filesystem::path& path) override;
  fs::FsResult<std::vector<fs::DirEntry>> list_dir(const std::filesystem::path& path) override;
  fs::FsResult<fs::Fd> open_unnamed(const std::filesystem::path& dir) override;
  std::error_code link_file(fs::Fd fd, const std::filesystem::path& path) override;
  // Whether open_unnamed makes files (the default) or says EOPNOTSUPP, as some file systems do.
  void set_unnamed_files(bool offered);

 private:
  // Takes the lock; false (EIO for the caller) once the crash point is reached.
  bool admit(std::unique_lock<std::mutex>& lock);
  std::string relative(const std::filesystem::path& path);
  TreeSnapshot replay(const TreeSnapshot& before, bool durable_entries, bool durable_data) const;

  std::filesystem::path root_;
  std::size_t crash_at_;
  mutable std::mutex mutex_;
  std::size_t done_ = 0;
  bool crashed_ = false;
  bool outside_ = false;
  WholeFlush whole_flush_ = WholeFlush::Full;
  std::string other_fs_;
  std::map<fs::Fd, std::string> reading_;  // files open for reading only, by descriptor
  bool unnamed_offered_ = true;
  std::set<fs::Fd> unnamed_open_;  // open files without a name, linked or not
  std::vector<Change> log_;
  fs::PosixFileOps real_;
};

}  // namespace lumaret::test
