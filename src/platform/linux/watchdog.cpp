#include "platform/linux/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace bv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How a call names the file it works on: by a path (with or without a folder's descriptor
// before it), or by a descriptor.
enum class Names { path0, dirfd_path1, fd0 };

struct FileCall {
  long nr;
  Names names;
  const char* verb;
};

constexpr FileCall kFileCalls[] = {
#ifdef SYS_open
    {SYS_open, Names::path0, "open"},
#endif
#ifdef SYS_creat
    {SYS_creat, Names::path0, "open"},
#endif
    {SYS_openat, Names::dirfd_path1, "open"},
#ifdef SYS_openat2
    {SYS_openat2, Names::dirfd_path1, "open"},
#endif
#ifdef SYS_stat
    {SYS_stat, Names::path0, "look at"},
#endif
#ifdef SYS_lstat
    {SYS_lstat, Names::path0, "look at"},
#endif
#ifdef SYS_access
    {SYS_access, Names::path0, "look at"},
#endif
#ifdef SYS_readlink
    {SYS_readlink, Names::path0, "look at"},
#endif
#ifdef SYS_newfstatat
    {SYS_newfstatat, Names::dirfd_path1, "look at"},
#endif
    {SYS_statx, Names::dirfd_path1, "look at"},
    {SYS_faccessat, Names::dirfd_path1, "look at"},
#ifdef SYS_faccessat2
    {SYS_faccessat2, Names::dirfd_path1, "look at"},
#endif
    {SYS_readlinkat, Names::dirfd_path1, "look at"},
    {SYS_statfs, Names::path0, "look at"},
    {SYS_fstat, Names::fd0, "look at"},
    {SYS_read, Names::fd0, "read"},
    {SYS_pread64, Names::fd0, "read"},
    {SYS_readv, Names::fd0, "read"},
    {SYS_preadv, Names::fd0, "read"},
    {SYS_preadv2, Names::fd0, "read"},
    {SYS_getdents64, Names::fd0, "list"},
// Writes are left out: a busy disk may hold a flush for seconds, and a file system that stops
// answering holds the opens and looks before them.
#ifdef SYS_mkdir
    {SYS_mkdir, Names::path0, "make"},
#endif
    {SYS_mkdirat, Names::dirfd_path1, "make"},
#ifdef SYS_rename
    {SYS_rename, Names::path0, "rename"},
#endif
    {SYS_renameat2, Names::dirfd_path1, "rename"},
#ifdef SYS_unlink
    {SYS_unlink, Names::path0, "remove"},
#endif
    {SYS_unlinkat, Names::dirfd_path1, "remove"},
};

// Calls in which a main loop waits for its next event: a thread there is free.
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
      return true;
    default:
      return false;
  }
}

std::string read_small(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// A thread's call as /proc shows it while the thread sleeps in it; nothing while it runs.
struct Call {
  std::string line;  // the whole line: the same line twice is the same call
  long nr = -1;
  std::array<std::uint64_t, 6> args{};
};

std::optional<Call> call_of(pid_t tid) {
  Call c;
  c.line = read_small("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (c.line.empty() || c.line.starts_with("running")) return std::nullopt;
  std::istringstream in(c.line);
  in >> c.nr;
  for (auto& a : c.args) in >> std::hex >> a;
  if (!in || c.nr < 0) return std::nullopt;
  return c;
}

// A text of the program's own memory, read through /proc so that a stale address fails instead
// of faulting.
std::string text_at(std::uint64_t address) {
  static const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::string out;
  char chunk[256];
  while (mem >= 0 && out.size() < 4096) {
    const std::uint64_t page_left = 4096 - (address + out.size()) % 4096;
    const ssize_t n = ::pread(mem, chunk, std::min<std::uint64_t>(sizeof chunk, page_left),
                              static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\0') return out;
      out += chunk[i];
    }
  }
  return out;
}

std::string fd_path(std::int64_t fd) { return link_of("/proc/self/fd/" + std::to_string(fd)); }

struct Wait {
  std::string verb;
  std::string path;
};

// The file a sleeping call works on, when it is one.
std::optional<Wait> file_of(const Call& call) {
  for (const FileCall& f : kFileCalls) {
    if (f.nr != call.nr) continue;
    std::string path;
    if (f.names == Names::fd0) {
      path = fd_path(static_cast<std::int64_t>(call.args[0]));
    } else {
      const bool at = f.names == Names::dirfd_path1;
      path = text_at(call.args[at ? 1 : 0]);
      if (!path.empty() && path[0] != '/') {
        const auto dirfd = static_cast<std::int32_t>(call.args[0]);
        const std::string base =
            at && dirfd != AT_FDCWD ? fd_path(dirfd) : link_of("/proc/self/cwd");
        path = base + "/" + path;
      }
    }
    // Pipes, sockets and the like without a name are the program's own.
    if (path.empty() || path[0] != '/') return std::nullopt;
    return Wait{f.verb, path};
  }
  return std::nullopt;
}

std::uint64_t bytes_read(pid_t tid) {
  std::istringstream in(read_small("/proc/self/task/" + std::to_string(tid) + "/io"));
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Devices the program has open that could be read without end.
std::string endless_devices() {
  std::string found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const std::string path = link_of(e.path().string());
    if (path.empty() || path == "/dev/null" || path.starts_with("/dev/dri/")) continue;
    if (!found.empty()) found += " or ";
    found += path;
  }
  return found;
}

struct Seen {
  std::string line;
  Clock::time_point since;
};

class Watchdog {
 public:
  Watchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    struct sigaction sa{};
    sa.sa_handler = &Watchdog::on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([this] { run(); }).detach();
  }

  void arm(WatchdogOptions options) {
    std::lock_guard lock(m_);
    options_ = std::move(options);
    armed_ = true;
    start_rchar_ = bytes_read(main_);
    wake();
  }

  void finish() {
    std::lock_guard lock(m_);
    armed_ = false;
  }

  std::uint64_t add_wait(std::string what) {
    std::lock_guard lock(m_);
    const std::uint64_t id = ++last_wait_;
    waits_.emplace(id, std::make_pair(std::move(what), Clock::now()));
    return id;
  }

  void remove_wait(std::uint64_t id) {
    std::lock_guard lock(m_);
    waits_.erase(id);
  }

  void set_ask(std::function<void()> ask) {
    std::lock_guard lock(m_);
    ask_ = std::move(ask);
  }

  static int wake_write_;

 private:
  static void on_signal(int) {
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
    errno = saved;
  }

  void wake() {
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
  }

  void run() {
    std::optional<Clock::time_point> ending;
    for (;;) {
      bool armed;
      {
        std::lock_guard lock(m_);
        armed = armed_;
      }
      int timeout = -1;
      if (ending) {
        timeout = static_cast<int>(std::max<std::int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(*ending - Clock::now()).count()));
      } else if (armed) {
        timeout = 250;
      }
      pollfd p{wake_read_, POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) {
        char buf[64];
        ssize_t n;
        bool terminate = false;
        while ((n = ::read(wake_read_, buf, sizeof buf)) > 0) {
          for (ssize_t i = 0; i < n; ++i) terminate |= buf[i] == 1;
        }
        if (terminate && !ending) {
          std::function<void()> ask;
          {
            std::lock_guard lock(m_);
            ask = ask_;
          }
          if (!ask) end_by_signal({});
          ending = Clock::now() + std::chrono::seconds(3);
          ask();
        }
      }
      if (ending && Clock::now() >= *ending) {
        std::string held = "did not end within 3 s of SIGTERM";
        if (auto wait = file_waited_on()) held += "; it waits to " + wait->verb + " " + wait->path;
        end_by_signal(held);
      }
      if (armed && !ending) inspect();
    }
  }

  // The file the main thread waits on, or else one that another thread waits on (the main thread
  // may wait for that one).
  std::optional<Wait> file_waited_on() {
    if (auto call = call_of(main_)) {
      if (auto wait = file_of(*call)) return wait;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      if (tid == main_ || tid == ::gettid()) continue;
      if (auto call = call_of(tid)) {
        if (auto wait = file_of(*call)) return wait;
      }
    }
    return std::nullopt;
  }

  [[noreturn]] void end_by_signal(const std::string& why) {
    if (!why.empty()) say(product() + " " + why);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTERM);
    ::_exit(128 + SIGTERM);
  }

  std::string product() {
    std::lock_guard lock(m_);
    return options_.product.empty() ? std::string("The program") : options_.product;
  }

  static void say(const std::string& line) {
    const std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  }

  // How long `tid` has slept in the call it sleeps in now; nothing while it runs.
  std::optional<Clock::duration> asleep(pid_t tid, const std::optional<Call>& call,
                                        Clock::time_point now) {
    if (!call) {
      seen_.erase(tid);
      return std::nullopt;
    }
    auto [it, fresh] = seen_.try_emplace(tid, Seen{call->line, now});
    if (!fresh && it->second.line != call->line) it->second = Seen{call->line, now};
    return now - it->second.since;
  }

  void inspect() {
    const Clock::time_point now = Clock::now();
    WatchdogOptions options;
    {
      std::lock_guard lock(m_);
      options = options_;
    }
    {
      std::optional<std::pair<std::string, Clock::time_point>> oldest;
      {
        std::lock_guard lock(m_);
        for (const auto& [id, wait] : waits_) {
          if (!oldest || wait.second < oldest->second) oldest = wait;
        }
      }
      if (oldest && now - oldest->second >= options.held_for) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - oldest->second).count();
        stop(options, "it has waited " + std::to_string(seconds) + " s for " + oldest->first +
                          ", which does not answer");
      }
    }
    const auto main_call = call_of(main_);
    const auto main_asleep = asleep(main_, main_call, now);
    if (!main_call) {
      // Running: a main thread that reads without end is fed by a device.
      if (bytes_read(main_) - start_rchar_ > kEndlessBytes) {
        const std::string devices = endless_devices();
        if (!devices.empty()) {
          stop(options, "it keeps reading " + devices + ", which never ends");
        }
      }
      return;
    }
    if (idle_call(main_call->nr) || *main_asleep < options.held_for) {
      if (idle_call(main_call->nr)) seen_.clear();
      // Other threads are followed while the main one waits, so that one that holds it is known.
      if (!idle_call(main_call->nr)) follow_others(now);
      return;
    }
    if (auto wait = file_of(*main_call)) {
      stop(options, held_text(*wait, *main_asleep));
    }
    // The main thread waits for another thread: one that has slept on a file as long holds it.
    std::optional<std::pair<Wait, Clock::duration>> longest;
    for (const auto& [tid, call] : follow_others(now)) {
      auto slept = asleep(tid, call, now);
      auto wait = file_of(call);
      if (wait && slept && *slept >= options.held_for && (!longest || *slept > longest->second)) {
        longest = {*wait, *slept};
      }
    }
    if (longest) stop(options, held_text(longest->first, longest->second));
  }

  std::map<pid_t, Call> follow_others(Clock::time_point now) {
    std::map<pid_t, Call> calls;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      if (tid == main_ || tid == ::gettid()) continue;
      auto call = call_of(tid);
      asleep(tid, call, now);
      if (call) calls.emplace(tid, *call);
    }
    return calls;
  }

  static std::string held_text(const Wait& wait, Clock::duration slept) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(slept).count();
    return "it has waited " + std::to_string(seconds) + " s to " + wait.verb + " " + wait.path +
           " (a pipe or a device there, or a file system that does not answer, holds it)";
  }

  [[noreturn]] static void stop(const WatchdogOptions& options, const std::string& why) {
    say((options.product.empty() ? std::string("The program") : options.product) +
        " could not start: " + why);
    ::_exit(options.status);
  }

  static constexpr std::uint64_t kEndlessBytes = 64u << 20;
  const pid_t main_ = ::getpid();
  int wake_read_ = -1;
  std::mutex m_;
  WatchdogOptions options_;
  bool armed_ = false;
  std::uint64_t start_rchar_ = 0;
  std::function<void()> ask_;
  std::uint64_t last_wait_ = 0;
  std::map<std::uint64_t, std::pair<std::string, Clock::time_point>> waits_;
  std::map<pid_t, Seen> seen_;  // the watchdog's thread only
};

int Watchdog::wake_write_ = -1;

// Made once and never destroyed: its thread lives until the process ends.
Watchdog& watchdog() {
  static Watchdog* w = new Watchdog;
  return *w;
}

}  // namespace

void watch_start(WatchdogOptions options) { watchdog().arm(std::move(options)); }

void start_finished() { watchdog().finish(); }

void on_termination(std::function<void()> ask) { watchdog().set_ask(std::move(ask)); }

StartWait::StartWait(std::string what) : id_(watchdog().add_wait(std::move(what))) {}

StartWait::~StartWait() {
  if (id_ != 0) watchdog().remove_wait(id_);
}

StartWait::StartWait(StartWait&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

StartWait& StartWait::operator=(StartWait&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) watchdog().remove_wait(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

}  // namespace bv::platform
