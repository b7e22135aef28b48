#pragma once
// The engine's two process-wide locks.
//
// The operation lock (one per game folder and mod id) keeps a second install or uninstall of
// the same mod off its job folder and state file: it is never waited for, a second taker gets
// Busy at once. The commit lock (one for the whole process) serialises every change of game files
// and state records, with the running-game test made under it right before the change.
//
// Both locks hold across processes too (two runs of the command-line tool, or the tool beside the
// program): each also holds an advisory lock (flock) on a lock file below the game folder's
// ".lumaret/locks", one per mod ("<id>.lock") and one for the commit lock ("commit"). The kernel
// lets such a lock go when its descriptor closes, so a process that dies holds nothing. Lock files
// are never records: nothing that reads records looks into ".lumaret/locks", and a lock file stays
// in place after its lock is released (deleting it could let two processes lock two different
// files of the same name).
//
// Lock order: the operation lock is always taken first and the commit lock second; no thread
// takes an operation lock while it holds the commit lock. The busy list's own mutex is held only
// to look up and change the list, never across file access or while waiting for the commit lock.
// Within one lock, the process's own part is taken before the lock file.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "lumaret/error.h"
#include "lumaret/profiles.h"

namespace lumaret {

namespace fs {
class FileOps;
}

// A held advisory lock on a lock file of a game folder; it is let go when the guard ends.
class [[nodiscard]] FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend class FileLocking;
  FileLock(fs::FileOps* ops, int fd) : ops_(ops), fd_(fd) {}
  fs::FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// The key under which a game folder is locked: its components joined by "/", with repeated and
// trailing separators and "." components making no difference. Nothing is canonicalized, so one
// folder written in two different ways gives two keys; callers pass each folder the same way.
[[nodiscard]] std::string game_folder_key(const std::filesystem::path& root);

// The guard of one held operation lock. Releasing it (at the end of its life, or by release())
// frees the pair at once for the next operation; it is released exactly once.
class [[nodiscard]] ModLock {
 public:
  ModLock(ModLock&& other) noexcept;
  ModLock& operator=(ModLock&& other) noexcept;
  ModLock(const ModLock&) = delete;
  ModLock& operator=(const ModLock&) = delete;
  ~ModLock();

  void release();
  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] const std::string& folder_key() const { return folder_; }
  [[nodiscard]] const std::string& mod_id() const { return mod_id_; }

 private:
  friend Result<ModLock> lock_mod(const std::filesystem::path& root, std::string_view mod_id);
  ModLock(std::string folder, std::string mod_id)
      : folder_(std::move(folder)), mod_id_(std::move(mod_id)), held_(true) {}

  friend Result<ModLock> lock_operation(const std::filesystem::path& root, std::string_view mod_id);
  std::string folder_;
  std::string mod_id_;
  bool held_ = false;
  FileLock file_;  // let go before the pair leaves the busy list
};

// Takes the operation lock of (root, mod id), or returns Busy at once when it is held, also
// when the calling thread holds it (the lock is not re-entrant). The mod id has passed the
// mod-id rule; it is compared byte for byte.
[[nodiscard]] Result<ModLock> lock_mod(const std::filesystem::path& root, std::string_view mod_id);

// The operation lock as installs and uninstalls take it: lock_mod, then the mod's lock file in the
// game folder (".lumaret/locks/<id>.lock", created with its folders when missing; a link on its
// way is refused). While another process holds that file the result is Busy at once, as for a
// second operation in this process. Other failures to make, open or lock the file are Io.
[[nodiscard]] Result<ModLock> lock_operation(const std::filesystem::path& root,
                                             std::string_view mod_id);

// Whether the process-wide part of the operation lock of (root, mod id) is held right now
// (diagnostics, tests).
[[nodiscard]] bool mod_locked(const std::filesystem::path& root, std::string_view mod_id);

// The guard of the held commit lock; it releases the lock when it ends.
class [[nodiscard]] CommitLock {
 public:
  CommitLock(CommitLock&& other) noexcept = default;
  CommitLock& operator=(CommitLock&& other) noexcept = default;
  CommitLock(const CommitLock&) = delete;
  CommitLock& operator=(const CommitLock&) = delete;
  ~CommitLock();

  [[nodiscard]] bool held() const { return lock_.owns_lock(); }

 private:
  friend CommitLock take_commit_lock();
  friend Result<CommitLock> lock_commit(const GameProfile& profile,
                                        const std::filesystem::path& root,
                                        bool (*game_running)(const GameProfile&));
  explicit CommitLock(std::unique_lock<bv::Mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<bv::Mutex> lock_;
  FileLock file_;  // declared last: let go before the mutex
};

// Takes the process's commit lock alone, waiting without a time limit while another thread
// holds it.
[[nodiscard]] CommitLock take_commit_lock();

// The commit lock as a change of the game folder `root` takes it: the process's commit lock,
// then the game folder's commit lock file (".lumaret/locks/commit"), waiting without a time limit
// while another process holds it; then the test whether a process of the profile runs. While
// one runs, both are given back at once and GameRunning is returned. A lock file that cannot be
// made, opened or locked is Io.
[[nodiscard]] Result<CommitLock> lock_commit(const GameProfile& profile,
                                             const std::filesystem::path& root);

// The same with the process test supplied by the caller (tests).
[[nodiscard]] Result<CommitLock> lock_commit(const GameProfile& profile,
                                             const std::filesystem::path& root,
                                             bool (*game_running)(const GameProfile&));

// The process's commit lock and the process test alone, without a game folder's lock file
// (tests of the lock order within one process).
[[nodiscard]] Result<CommitLock> lock_commit(const GameProfile& profile,
                                             bool (*game_running)(const GameProfile&));

// Whether the calling thread holds the commit lock.
[[nodiscard]] bool commit_lock_held_by_this_thread();

}  // namespace lumaret
