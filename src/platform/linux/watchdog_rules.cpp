#include "platform/linux/watchdog_rules.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <algorithm>

namespace bv::platform::watchdog {
namespace {

// A read that outruns every file the program reads by at least this much in each sample, several
// samples in a row, comes from somewhere without an end.
constexpr std::uint64_t kEndlessPerSample = 1u << 20;
constexpr int kEndlessSamples = 4;
constexpr std::uint64_t kEndlessBytes = 64u << 20;

constexpr const char* kService = "a session service";
constexpr const char* kNoAnswer = ", which does not answer";

bool named(const std::string& target) { return !target.empty() && target[0] == '/'; }

// Devices that every start has open, or that give nothing to read: never the endless one.
bool ordinary_device(const std::string& path) {
  return path == "/dev/null" || path == "/dev/urandom" || path == "/dev/random" ||
         path.starts_with("/dev/dri/");
}

// A fault on a mapped file: the thread sleeps outside any call, without signals.
bool faulting(const ThreadSample& t) { return !t.running && t.nr == -1 && t.state == 'D'; }

// The call of `t` waits on a file (a device or a pipe with a name included).
bool on_file(const ThreadSample& t) {
  if (t.running) return false;
  if (faulting(t)) return true;
  const auto call = file_call(t.nr, t.args);
  if (!call) return false;
  // The standard streams are the caller's: a terminal there answers when its user types.
  if (call->names == Names::fd0 && t.args[0] <= 2) return false;
  // A descriptor being closed has left the table before its file is flushed: no name to give.
  if (t.target.empty()) return std::string_view(call->verb) == "close";
  return named(t.target);
}

// A synchronous call to a service: the thread polls a single socket (the bus itself) or a single
// wakeup (the reply comes through another thread), which no loop of the program's ever does.
bool on_bus(const ThreadSample& t) {
  if (t.running || t.args[1] != 1) return false;
#ifdef SYS_poll
  if (t.nr != SYS_poll && t.nr != SYS_ppoll) return false;
#else
  if (t.nr != SYS_ppoll) return false;
#endif
  return t.target.starts_with("socket:") || t.target == "anon_inode:[eventfd]";
}

// "to open /x", "for a page of /x": what `t` waits for.
std::string waiting_for(const ThreadSample& t) {
  if (faulting(t)) {
    return "for a page of " + (t.target.empty() ? std::string("a file it maps") : t.target);
  }
  const auto call = file_call(t.nr, t.args);
  return std::string("to ") + (call ? call->verb : "use") + " " +
         (t.target.empty() ? std::string("a file") : t.target);
}

std::string why(const ThreadSample& t) {
  return faulting(t) ? " (a file system that does not answer holds it)"
                     : " (a pipe or a device there, or a file system that does not answer, holds "
                       "it)";
}

std::string seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// How a line names a child process of the program.
std::string child_name(const std::string& comm) {
  if (comm.starts_with("WebKitWeb")) return "web process";
  if (comm.starts_with("WebKitNetwork")) return "network process";
  if (comm.starts_with("WebKitGPU")) return "graphics process";
  return "child process " + comm;
}

const ThreadSample* main_thread(const ProcessSample& p) {
  for (const auto& t : p.threads) {
    if (t.tid == p.pid) return &t;
  }
  return nullptr;
}

}  // namespace

std::optional<FileCall> file_call(long nr, const std::array<std::uint64_t, 6>& args) {
  switch (nr) {
#ifdef SYS_open
    case SYS_open:
#endif
#ifdef SYS_creat
    case SYS_creat:
#endif
#if defined(SYS_open) || defined(SYS_creat)
      return FileCall{"open", Names::path0};
#endif
    case SYS_openat:
#ifdef SYS_openat2
    case SYS_openat2:
#endif
      return FileCall{"open", Names::dirfd_path1};
#ifdef SYS_stat
    case SYS_stat:
#endif
#ifdef SYS_lstat
    case SYS_lstat:
#endif
#ifdef SYS_access
    case SYS_access:
#endif
#ifdef SYS_readlink
    case SYS_readlink:
#endif
    case SYS_statfs:
    case SYS_getxattr:
    case SYS_lgetxattr:
    case SYS_listxattr:
    case SYS_llistxattr:
      return FileCall{"look at", Names::path0};
#ifdef SYS_newfstatat
    case SYS_newfstatat:
      return FileCall{"look at", Names::dirfd_path1, 3};
#endif
    case SYS_statx:
      return FileCall{"look at", Names::dirfd_path1, 2};
    case SYS_faccessat:
#ifdef SYS_faccessat2
    case SYS_faccessat2:
#endif
    case SYS_readlinkat:
      return FileCall{"look at", Names::dirfd_path1};
    case SYS_fstat:
    case SYS_fstatfs:
    case SYS_fgetxattr:
    case SYS_flistxattr:
      return FileCall{"look at", Names::fd0};
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2:
      return FileCall{"read", Names::fd0};
    case SYS_getdents64:
      return FileCall{"list", Names::fd0};
    case SYS_close:
      return FileCall{"close", Names::fd0};
    case SYS_fsync:
    case SYS_fdatasync:
      return FileCall{"write", Names::fd0};
    case SYS_flock:
      return FileCall{"lock", Names::fd0};
    case SYS_fcntl:
      if (args[1] == F_SETLKW || args[1] == F_OFD_SETLKW) return FileCall{"lock", Names::fd0};
      return std::nullopt;
    case SYS_inotify_add_watch:
      return FileCall{"watch", Names::path1};
#ifdef SYS_mkdir
    case SYS_mkdir:
      return FileCall{"make", Names::path0};
#endif
    case SYS_mkdirat:
      return FileCall{"make", Names::dirfd_path1};
#ifdef SYS_rename
    case SYS_rename:
      return FileCall{"rename", Names::path0};
#endif
    case SYS_renameat2:
      return FileCall{"rename", Names::dirfd_path1};
#ifdef SYS_unlink
    case SYS_unlink:
      return FileCall{"remove", Names::path0};
#endif
    case SYS_unlinkat:
      return FileCall{"remove", Names::dirfd_path1};
    default:
      return std::nullopt;
  }
}

bool idle_call(long nr) {
  switch (nr) {
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
      return true;
    default:
      return false;
  }
}

std::optional<Clock::duration> Guard::held(const ProcessSample& p, const ThreadSample& t,
                                           Clock::time_point now) const {
  if (t.running || (t.state != 'S' && t.state != 'D')) return std::nullopt;
  const auto it = tracks_.find({p.pid, t.tid});
  if (it == tracks_.end()) return std::nullopt;
  const Clock::duration d = now - it->second.since;
  return d >= held_for_ ? std::optional(d) : std::nullopt;
}

std::optional<std::string> Guard::step(const Sample& sample) {
  const Clock::time_point now = sample.at;

  // Progress first: a thread's hold begins at the first sample that shows its present counts.
  std::map<std::pair<int, int>, Track> tracks;
  for (const auto& p : sample.processes) {
    for (const auto& t : p.threads) {
      const std::pair key{p.pid, t.tid};
      const auto it = tracks_.find(key);
      tracks[key] = it != tracks_.end() && it->second.progress == t.progress
                        ? it->second
                        : Track{t.progress, now};
    }
  }
  tracks_ = std::move(tracks);

  std::optional<std::string> found;

  // What code on the start's path said it waits for.
  const WaitSample* oldest = nullptr;
  for (const auto& w : sample.waits) {
    if (!oldest || w.since < oldest->since) oldest = &w;
  }
  if (oldest && now - oldest->since >= held_for_) {
    found = "it has waited " + seconds(now - oldest->since) + " s for " + oldest->what + kNoAnswer;
  }

  // The main thread, held on a file or on another thread that is.
  for (const auto& p : sample.processes) {
    if (found || !p.own) continue;
    const ThreadSample* main = main_thread(p);
    if (!main || main->running || (idle_call(main->nr) && !on_bus(*main))) continue;
    const auto main_held = held(p, *main, now);
    if (!main_held) continue;
    if (on_bus(*main)) {
      found = "it has waited " + seconds(*main_held) + " s for " + kService + kNoAnswer;
      continue;
    }
    if (on_file(*main)) {
      found = "it has waited " + seconds(*main_held) + " s " + waiting_for(*main) + why(*main);
      continue;
    }
    std::optional<Held> longest;
    for (const auto& t : p.threads) {
      if (&t == main || !on_file(t)) continue;
      if (auto d = held(p, t, now); d && (!longest || *d > longest->for_)) longest = {&p, &t, *d};
    }
    if (longest) {
      found = "it has waited " + seconds(longest->for_) + " s " + waiting_for(*longest->thread) +
              why(*longest->thread);
    }
  }

  // A child process (the web engine's) held at its start: the main thread only waits in its
  // loop for an answer that does not come.
  std::optional<Held> child;
  for (const auto& p : sample.processes) {
    if (found || p.own) continue;
    for (const auto& t : p.threads) {
      if (!on_file(t) && !(t.tid == p.pid && on_bus(t))) continue;
      if (auto d = held(p, t, now); d && (!child || *d > child->for_)) child = {&p, &t, *d};
    }
  }
  if (!found && child) {
    found = "its " + child_name(child->process->name) + " has waited " + seconds(child->for_) +
            " s " +
            (on_bus(*child->thread) ? "for " + std::string(kService) + kNoAnswer
                                    : waiting_for(*child->thread) + why(*child->thread));
  }

  auto endless_text = endless(sample);
  if (!found) found = std::move(endless_text);
  first_ = false;
  return found;
}

std::optional<std::string> Guard::endless(const Sample& sample) {
  const std::uint64_t delta = sample.rchar > last_rchar_ ? sample.rchar - last_rchar_ : 0;
  last_rchar_ = sample.rchar;
  if (first_) {
    for (const auto& f : sample.fds) {
      if (f.device) armed_devices_.insert(f.path);
    }
  }
  std::map<int, FdSample> fds;
  for (const auto& f : sample.fds) fds[f.fd] = f;
  const bool comparable = sample.fds_sampled && last_fds_sampled_;
  // Bytes that the program's regular files account for: how far each was read since the last
  // sample (from its start, for one opened since).
  std::uint64_t explained = 0;
  std::set<std::string> devices;
  for (const auto& [fd, f] : fds) {
    if (f.device) {
      if (fd > 2 && !armed_devices_.contains(f.path) && !ordinary_device(f.path)) {
        devices.insert(f.path);
      }
      continue;
    }
    if (!named(f.path)) continue;
    const auto last = last_fds_.find(fd);
    const std::uint64_t from =
        last != last_fds_.end() && last->second.path == f.path ? last->second.pos : 0;
    if (f.pos > from) explained += f.pos - from;
  }
  last_fds_ = std::move(fds);
  last_fds_sampled_ = sample.fds_sampled;

  const std::uint64_t unexplained = delta > explained ? delta - explained : 0;
  if (comparable && unexplained >= kEndlessPerSample && !devices.empty()) {
    if (streak_ > 0) {
      std::erase_if(devices, [&](const std::string& d) { return !streak_devices_.contains(d); });
    }
    if (!devices.empty()) {
      streak_devices_ = std::move(devices);
      ++streak_;
      streak_bytes_ += unexplained;
      if (streak_ >= kEndlessSamples && streak_bytes_ >= kEndlessBytes) {
        std::string names;
        for (const auto& d : streak_devices_) names += (names.empty() ? "" : " or ") + d;
        return "it keeps reading " + names + ", which never ends";
      }
      return std::nullopt;
    }
  }
  streak_ = 0;
  streak_bytes_ = 0;
  streak_devices_.clear();
  return std::nullopt;
}

std::optional<std::string> waited_on(const Sample& sample) {
  for (const auto& p : sample.processes) {
    if (!p.own) continue;
    if (const ThreadSample* main = main_thread(p); main && on_file(*main)) {
      return waiting_for(*main);
    }
    for (const auto& t : p.threads) {
      if (on_file(t)) return waiting_for(t);
    }
  }
  const WaitSample* oldest = nullptr;
  for (const auto& w : sample.waits) {
    if (!oldest || w.since < oldest->since) oldest = &w;
  }
  if (oldest) return "for " + oldest->what;
  for (const auto& p : sample.processes) {
    const ThreadSample* main = p.own ? main_thread(p) : nullptr;
    if (main && on_bus(*main)) return "for " + std::string(kService);
  }
  return std::nullopt;
}

}  // namespace bv::platform::watchdog
