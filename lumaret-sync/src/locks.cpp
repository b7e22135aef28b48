#include "lumaret/locks.h"

#include <sys/file.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>
#include <vector>

#include "fs.h"
#include "lumaret/paths.h"
#include "lumaret/running.h"

namespace lumaret {

// --- lock files ------------------------------------------------------------------------------

class FileLocking {
 public:
  enum class Wait : std::uint8_t { No, Yes };

  // Locks the file ".lumaret/locks/<name>" of the game folder. Without waiting, a lock that
  // another open file holds gives Busy.
  static Result<FileLock> acquire(const std::filesystem::path& root, std::string_view name,
                                  Wait wait) {
    std::string rel = ".lumaret/locks/";
    rel += name;
    auto path = resolve_game_path(root, rel);
    if (!path) return fail(Error::io(path.error()));
    // The folder and the file go through the file layer like every other creation. The file is
    // opened without truncation: its content is never used, and a lock file that another
    // process holds must stay as it is.
    auto& ops = fs::file_ops();
    if (auto ec = fs::create_dirs(path->parent_path(), nullptr, ops)) {
      return fail(Error::io(IoError::from_error_code(ec)));
    }
    auto fd = ops.open_write(*path, fs::WriteMode::Append);
    if (!fd) return fail(Error::io(fs::io_error_at(*path, fd.error())));
    FileLock lock(&ops, *fd);
    const int how = LOCK_EX | (wait == Wait::No ? LOCK_NB : 0);
    int rc;
    do {
      rc = ::flock(*fd, how);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return fail(Error::busy());
      return fail(Error::io(IoError::last_os_error()));
    }
    return lock;
  }
};

FileLock::FileLock(FileLock&& other) noexcept
    : ops_(other.ops_), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    ops_ = other.ops_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file lets the lock go.
  (void)ops_->close(std::exchange(fd_, -1));
}

namespace {

struct BusyPair {
  std::string folder;
  std::string mod_id;
};

// The busy list: one pair per held operation lock. It holds one pair per running install or
// uninstall, so a front-to-back search is all it needs.
struct BusyList {
  bv::Mutex mutex;
  std::vector<BusyPair> pairs GUARDED_BY(mutex);
};

BusyList& busy_list() {
  static BusyList list;
  return list;
}

bv::Mutex& commit_mutex() {
  static bv::Mutex m;
  return m;
}

thread_local bool t_holds_commit_lock = false;

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

std::string game_folder_key(const std::filesystem::path& root) {
  const std::string text = root.string();
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    std::string part = text.substr(start, i - start);
    if (part.empty() || part == ".") continue;
#ifdef _WIN32
    // The drive letter is the one place where letter case makes no difference.
    if (parts.empty() && part.size() == 2 && part[1] == ':') {
      part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    }
#endif
    parts.push_back(std::move(part));
  }
  // An absolute folder keeps its leading separator, so "/a" and "a" stay different keys.
  std::string key;
  if (!text.empty() && is_separator(text.front())) key.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k != 0) key.push_back('/');
    key.append(parts[k]);
  }
  return key;
}

// --- operation lock --------------------------------------------------------------------------

Result<ModLock> lock_mod(const std::filesystem::path& root, std::string_view mod_id) {
  // Taking an operation lock under the commit lock would invert the lock order.
  assert(!t_holds_commit_lock);
  std::string folder = game_folder_key(root);
  auto& list = busy_list();
  bv::MutexLock guard(list.mutex);
  const bool taken = std::any_of(list.pairs.begin(), list.pairs.end(), [&](const BusyPair& p) {
    return p.mod_id == mod_id && p.folder == folder;
  });
  if (taken) return fail(Error::busy());
  list.pairs.push_back(BusyPair{folder, std::string(mod_id)});
  return ModLock(std::move(folder), std::string(mod_id));
}

Result<ModLock> lock_operation(const std::filesystem::path& root, std::string_view mod_id) {
  auto lock = lock_mod(root, mod_id);
  if (!lock) return lock;
  std::string name(mod_id);
  name += ".lock";
  auto file = FileLocking::acquire(root, name, FileLocking::Wait::No);
  if (!file) return fail(std::move(file.error()));
  lock->file_ = std::move(*file);
  return lock;
}

bool mod_locked(const std::filesystem::path& root, std::string_view mod_id) {
  const std::string folder = game_folder_key(root);
  auto& list = busy_list();
  bv::MutexLock guard(list.mutex);
  return std::any_of(list.pairs.begin(), list.pairs.end(),
                     [&](const BusyPair& p) { return p.mod_id == mod_id && p.folder == folder; });
}

ModLock::ModLock(ModLock&& other) noexcept
    : folder_(std::move(other.folder_)),
      mod_id_(std::move(other.mod_id_)),
      held_(std::exchange(other.held_, false)),
      file_(std::move(other.file_)) {}

ModLock& ModLock::operator=(ModLock&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    mod_id_ = std::move(other.mod_id_);
    held_ = std::exchange(other.held_, false);
    file_ = std::move(other.file_);
  }
  return *this;
}

ModLock::~ModLock() { release(); }

void ModLock::release() {
  file_.release();
  if (!held_) return;
  held_ = false;
  auto& list = busy_list();
  bv::MutexLock guard(list.mutex);
  std::erase_if(list.pairs,
                [&](const BusyPair& p) { return p.mod_id == mod_id_ && p.folder == folder_; });
}

// --- commit lock -----------------------------------------------------------------------------

CommitLock::~CommitLock() {
  if (lock_.owns_lock()) t_holds_commit_lock = false;
}

CommitLock take_commit_lock() {
  std::unique_lock lock(commit_mutex());
  t_holds_commit_lock = true;
  return CommitLock(std::move(lock));
}

Result<CommitLock> lock_commit(const GameProfile& profile, bool (*is_running)(const GameProfile&)) {
  CommitLock lock = take_commit_lock();
  if (is_running(profile)) return fail(Error::game_running());  // `lock` is released here
  return lock;
}

Result<CommitLock> lock_commit(const GameProfile& profile, const std::filesystem::path& root,
                               bool (*is_running)(const GameProfile&)) {
  CommitLock lock = take_commit_lock();
  auto file = FileLocking::acquire(root, "commit", FileLocking::Wait::Yes);
  if (!file) return fail(std::move(file.error()));  // `lock` is released here
  lock.file_ = std::move(*file);
  if (is_running(profile)) return fail(Error::game_running());
  return lock;
}

Result<CommitLock> lock_commit(const GameProfile& profile, const std::filesystem::path& root) {
  return lock_commit(profile, root, &game_running);
}

bool commit_lock_held_by_this_thread() { return t_holds_commit_lock; }

}  // namespace lumaret
