#pragma once
// The engine's two process-wide locks.
//
// The operation lock (one per game folder and mod id) keeps a second install or uninstall of
// the same mod off its job folder and state file: it is never waited for, a second taker gets
// Busy at once. The commit lock (one for the whole process) serialises every change of game files
// and state records, with the running-game test made under it right before the change.
//
// Lock order: the operation lock is always taken first and the commit lock second; no thread
// takes an operation lock while it holds the commit lock. The busy list's own mutex is held only
// to look up and change the list, never across file access or while waiting for the commit lock.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "lumaret/error.h"
#include "lumaret/profiles.h"

namespace lumaret {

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

  std::string folder_;
  std::string mod_id_;
  bool held_ = false;
};

// Takes the operation lock of (root, mod id), or returns Busy at once when it is held, also
// when the calling thread holds it (the lock is not re-entrant). The mod id has passed the
// mod-id rule; it is compared byte for byte.
[[nodiscard]] Result<ModLock> lock_mod(const std::filesystem::path& root, std::string_view mod_id);

// Whether the operation lock of (root, mod id) is held by anyone right now (diagnostics, tests).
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
  explicit CommitLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// Takes the commit lock, waiting without a time limit while another thread holds it.
[[nodiscard]] CommitLock take_commit_lock();

// Takes the commit lock and then tests whether a process of the profile runs; while one runs
// the lock is given back at once and GameRunning is returned.
[[nodiscard]] Result<CommitLock> lock_commit(const GameProfile& profile);

// The same with the process test supplied by the caller (tests).
[[nodiscard]] Result<CommitLock> lock_commit(const GameProfile& profile,
                                             bool (*game_running)(const GameProfile&));

// Whether the calling thread holds the commit lock.
[[nodiscard]] bool commit_lock_held_by_this_thread();

}  // namespace lumaret
