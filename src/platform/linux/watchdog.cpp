/*
 * Watches the program's start from a thread of its own that only reads /proc. While armed, it
 * samples every 250 ms the threads of this process and its descendants, adding the open files and
 * the registered `StartWait`s, and hands each sample to a `watchdog::Guard`; a reason from the
 * guard ends the process with the configured status and a message. SIGTERM is turned into a byte
 * on a pipe; the thread then calls the `on_termination` callback and, if the process has not ended
 * within 3 s, reports what it waits on and ends itself by SIGTERM. The public functions reach one
 * never-destroyed instance, whose shared state is guarded by one mutex.
 */
#include "platform/linux/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/linux/watchdog_rules.h"

namespace bv::platform {
namespace {

using watchdog::Clock;
using watchdog::FdSample;
using watchdog::ProcessSample;
using watchdog::Sample;
using watchdog::ThreadSample;

// Everything below reads /proc only: a link's text is read, never followed, so that a file on a
// file system that stopped answering cannot hold the watchdog too.

std::string read_small(const std::string& path, std::size_t limit = 1 << 16) {
  // Empty when the file cannot be opened. The limit is checked before each read, so the text may
  // exceed it by up to one buffer of 4096 bytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.size() < limit && (n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// readlink writes no terminating NUL, hence the explicit length; targets longer than 4096 bytes
// come back cut short, and any error gives "".
std::string link_of(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Keeps only names that parse whole as decimal numbers ("." and ".." consume no digit and are
// dropped), sorted ascending.
std::vector<int> numbers_in(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<int>(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string proc(int pid) { return "/proc/" + std::to_string(pid); }

// A text in the memory of process `pid`, read through /proc so that a stale address fails
// instead of faulting.
std::string text_at(int pid, std::uint64_t address) {
  // Each read stops at a page boundary, so an unmapped page after the text cuts it short instead
  // of failing the part already readable. Example: an address ending in 0xff0 allows 16 bytes
  // first. The text ends at the first NUL or after 4096 bytes.
  const int mem = ::open((proc(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char chunk[256];
  while (mem >= 0 && out.size() < 4096) {
    const std::uint64_t page_left = 4096 - (address + out.size()) % 4096;
    const ssize_t n = ::pread(mem, chunk, std::min<std::uint64_t>(sizeof chunk, page_left),
                              static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    const auto* nul = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
    out.append(chunk, nul ? static_cast<std::size_t>(nul - chunk) : static_cast<std::size_t>(n));
    if (nul) break;
  }
  if (mem >= 0) ::close(mem);
  return out;
}

// `size` bytes of the memory of process `pid`; fewer when the address is stale.
std::string text_of(int pid, std::uint64_t address, std::size_t size) {
  const int mem = ::open((proc(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {};
  std::string out(size, '\0');
  const ssize_t n = ::pread(mem, out.data(), size, static_cast<off_t>(address));
  ::close(mem);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The argument is narrowed to 32 bits, so -1 held in a 64-bit register becomes "-1", a name with
// no link, giving "".
std::string fd_link(int pid, std::uint64_t fd) {
  return link_of(proc(pid) + "/fd/" + std::to_string(static_cast<std::int32_t>(fd)));
}

// The file a sleeping call works on, as far as /proc tells.
std::string target_of(int pid, const watchdog::FileCall& call,
                      const std::array<std::uint64_t, 6>& args) {
  using watchdog::Names;
  // Resolves the call's file: a descriptor argument through its link, otherwise the path text at
  // argument 0 or 1. An empty path with AT_EMPTY_PATH means the descriptor itself. A relative path
  // is joined to the directory descriptor's link, or to the working folder for AT_FDCWD and
  // path-only calls. Example: openat(AT_FDCWD, "a.txt") gives "<cwd>/a.txt"; "" when the base
  // cannot be read.
  if (call.names == Names::fd0) return fd_link(pid, args[0]);
  const bool second = call.names != Names::path0;
  std::string path = text_at(pid, args[second ? 1 : 0]);
  if (call.names == Names::dirfd_path1 && path.empty() && call.flags_arg >= 0 &&
      (args[static_cast<std::size_t>(call.flags_arg)] & AT_EMPTY_PATH) != 0) {
    return fd_link(pid, args[0]);
  }
  if (path.empty() || path[0] == '/') return path;
  const bool from_fd =
      call.names == Names::dirfd_path1 && static_cast<std::int32_t>(args[0]) != AT_FDCWD;
  const std::string base = from_fd ? fd_link(pid, args[0]) : link_of(proc(pid) + "/cwd");
  return base.empty() ? std::string() : base + "/" + path;
}

// The files that process `pid` maps from outside the system's folders: what a fault may wait on.
std::string mapped_files(int pid) {
  // "/lib" has no trailing slash so that /lib64 and similar are matched too.
  static constexpr const char* kSystem[] = {"/usr/",  "/lib",  "/bin/",   "/sbin/",
                                            "/opt/",  "/etc/", "/var/",   "/dev/",
                                            "/proc/", "/sys/", "/memfd:", "/snap/"};
  std::istringstream in(read_small(proc(pid) + "/maps", 1 << 20));
  std::set<std::string> seen;
  std::string names;
  std::string line;
  // A maps line's path starts at its first " /"; at most three distinct non-system paths are
  // collected, joined by " or ".
  while (std::getline(in, line) && seen.size() < 3) {
    const auto slash = line.find(" /");
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    if (std::any_of(std::begin(kSystem), std::end(kSystem),
                    [&](const char* s) { return path.starts_with(s); }) ||
        !seen.insert(path).second) {
      continue;
    }
    names += (names.empty() ? "" : " or ") + path;
  }
  return names;
}

// The state letter follows the last ')', because the command name inside the parentheses may
// itself hold spaces or parentheses.
ThreadSample thread_sample(int pid, int tid) {
  ThreadSample t;
  t.tid = tid;
  const std::string dir = proc(pid) + "/task/" + std::to_string(tid);
  const std::string stat = read_small(dir + "/stat");
  if (const auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
    t.state = stat[close + 2];
  }
  {
    std::istringstream in(read_small(dir + "/schedstat"));
    std::uint64_t waited = 0;
    // schedstat gives run time in ns, wait time and timeslices; the middle value is read only to
    // reach the third.
    if (!(in >> t.progress.run_ns >> waited >> t.progress.switches)) {
      // A kernel without scheduler statistics: the switches from the status, the run time in
      // clock ticks from the stat line (its 14th and 15th fields).
      std::istringstream status(read_small(dir + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          // Adds the voluntary and the nonvoluntary lines, both of which contain "ctxt_switches:".
          t.progress.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
      if (const auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::uint64_t ticks = 0;
        // Field 3 is the state, the first after the parenthesis; fields 14 and 15 are user and
        // system ticks. With 100 ticks per second, each tick counts as 10,000,000 ns.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
          if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
        t.progress.run_ns =
            ticks *
            (1000000000ull / static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK))));
      }
    }
  }
  {
    std::istringstream in(read_small(dir + "/io"));
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
      if (key == "rchar:") t.progress.rchar = value;
    }
  }
  // Only sleeping threads (interruptible or not) have their system call read; others keep
  // `running` as it was set by default.
  if (t.state != 'S' && t.state != 'D') return t;
  const std::string call = read_small(dir + "/syscall");
  // The syscall file holds the number in decimal, then the arguments in hex; "running" means the
  // thread is not in a call.
  if (call.empty() || call.starts_with("running")) return t;
  std::istringstream in(call);
  long nr = 0;
  in >> nr;
  if (!in) return t;
  for (auto& a : t.args) in >> std::hex >> a;
  t.running = false;
  t.nr = nr;
  // -1 means the thread sleeps outside any system call; in uninterruptible sleep this is taken as
  // a fault, described by the files the process maps.
  if (nr == -1 && t.state == 'D') {
    t.target = mapped_files(pid);
  } else if (auto f = watchdog::file_call(nr, t.args)) {
    t.target = target_of(pid, *f, t.args);
  } else if (tid == pid && watchdog::idle_call(nr) && t.args[1] == 1) {
    // A main thread's poll of one descriptor (the first field of its pollfd): what it waits on.
    std::int32_t fd = -1;
    const std::string bytes = text_of(pid, t.args[0], sizeof fd);
    if (bytes.size() == sizeof fd) std::memcpy(&fd, bytes.data(), sizeof fd);
    if (fd >= 0) t.target = fd_link(pid, static_cast<std::uint64_t>(fd));
  }
  return t;
}

// `skip` holds thread ids left out of the own process's sample (the watchdog passes its own
// thread). Children without any listed thread, such as those that ended meanwhile, are dropped.
// Descriptors whose link is not absolute (pipes, sockets) get neither a device flag nor a
// position.
class ProcSource {
 public:
  // `children`: the program's child processes too; `fds`: its open files.
  Sample take(bool children, bool fds, const std::set<int>& skip) {
    Sample s;
    s.at = Clock::now();
    ProcessSample own;
    own.pid = pid_;
    own.own = true;
    for (int tid : numbers_in(proc(pid_) + "/task")) {
      if (!skip.contains(tid)) own.threads.push_back(thread_sample(pid_, tid));
    }
    s.processes.push_back(std::move(own));
    if (children) {
      for (int child : descendants()) {
        ProcessSample p;
        p.pid = child;
        p.name = read_small(proc(child) + "/comm");
        while (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
        for (int tid : numbers_in(proc(child) + "/task")) {
          p.threads.push_back(thread_sample(child, tid));
        }
        if (!p.threads.empty()) s.processes.push_back(std::move(p));
      }
    }
    {
      std::istringstream in(read_small(proc(pid_) + "/io"));
      std::string key;
      std::uint64_t value = 0;
      while (in >> key >> value) {
        if (key == "rchar:") s.rchar = value;
      }
    }
    if (fds) {
      s.fds_sampled = true;
      for (int fd : numbers_in(proc(pid_) + "/fd")) {
        FdSample f;
        f.fd = fd;
        f.path = fd_link(pid_, static_cast<std::uint64_t>(fd));
        if (f.path.starts_with("/dev/") && !f.path.starts_with("/dev/shm/")) {
          // Only the device folder is looked at: its own file system, which always answers.
          struct stat st{};
          f.device = ::lstat(f.path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        } else if (!f.path.empty() && f.path[0] == '/') {
          const std::string info = read_small(proc(pid_) + "/fdinfo/" + std::to_string(fd), 512);
          if (info.starts_with("pos:")) f.pos = std::strtoull(info.c_str() + 4, nullptr, 10);
        }
        s.fds.push_back(std::move(f));
      }
    }
    return s;
  }

 private:
  // The program's child processes and theirs (the web engine's processes may start through a
  // helper of their own).
  std::vector<int> descendants() {
    // Depth-first over the process tree, stopping once 64 descendants are found; a pid already
    // found is not taken again.
    std::vector<int> found;
    std::vector<int> parents{pid_};
    std::optional<std::map<int, std::vector<int>>> by_parent;
    while (!parents.empty() && found.size() < 64) {
      const int parent = parents.back();
      parents.pop_back();
      std::vector<int> kids;
      const auto tasks = numbers_in(proc(parent) + "/task");
      bool listed = false;
      for (int tid : tasks) {
        const std::string path = proc(parent) + "/task/" + std::to_string(tid) + "/children";
        // A thread's children file exists only on kernels that provide it; one readable file marks
        // the listing as available for this parent.
        if (::access(path.c_str(), R_OK) != 0) continue;
        listed = true;
        std::istringstream in(read_small(path));
        for (int k; in >> k;) kids.push_back(k);
      }
      if (!listed) {
        // A kernel that does not list children: every process's parent, once per sample.
        if (!by_parent) {
          // The parent map is built at most once per call, from the ppid after the state in each
          // /proc stat line, and is reused for every later parent.
          by_parent.emplace();
          for (int pid : numbers_in("/proc")) {
            const std::string stat = read_small(proc(pid) + "/stat", 512);
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream in(stat.substr(close + 2));
            char state = 0;
            int ppid = 0;
            if (in >> state >> ppid) (*by_parent)[ppid].push_back(pid);
          }
        }
        if (auto it = by_parent->find(parent); it != by_parent->end()) kids = it->second;
      }
      for (int k : kids) {
        if (std::find(found.begin(), found.end(), k) != found.end()) continue;
        found.push_back(k);
        parents.push_back(k);
      }
    }
    return found;
  }

  // Fixed when the source is made, which is when the watchdog is first reached.
  const int pid_ = static_cast<int>(::getpid());
};

// Writes one line to the standard error stream without ever waiting long for it: a full pipe or
// a stopped terminal must not keep the program from ending. What has not gone out after a
// quarter of a second is dropped.
void say(const std::string& line) {
  // Shared so that the writer thread may outlive this call. The caller waits at most 50 polls of 5
  // ms (a quarter second), then returns whether or not the thread is done.
  auto text = std::make_shared<const std::string>(line + "\n");
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([text, done] {
      std::size_t at = 0;
      while (at < text->size()) {
        const ssize_t n = ::write(STDERR_FILENO, text->data() + at, text->size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      done->store(true);
    }).detach();
  } catch (...) {
    // No thread to spare: only what fits at once.
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    // A poll with timeout 0 checks that the stream takes data now, and at most 512 bytes are
    // written.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
      [[maybe_unused]] ssize_t n =
          ::write(STDERR_FILENO, text->data(), std::min<std::size_t>(text->size(), 512));
    }
    return;
  }
  for (int i = 0; i < 50 && !done->load(); ++i) ::poll(nullptr, 0, 5);
}

class Watchdog {
 public:
  // A failed pipe aborts the process, since every wake and signal goes through it. Both ends are
  // nonblocking, so the handler's write never waits and the drain loop ends once the pipe is
  // empty. The detached thread uses `this` for the life of the process, which holds because the
  // instance is never destroyed.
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

  // `fresh_` makes the thread build a new guard with `held_for` and forget the last read count;
  // the wake byte 0 makes its poll return so the new timeout applies at once.
  void arm(WatchdogOptions options) {
    std::lock_guard lock(m_);
    options_ = std::move(options);
    armed_ = true;
    fresh_ = true;
    wake();
  }

  // The thread sees this at its next loop, and the check after each sample drops one taken
  // meanwhile.
  void finish() {
    std::lock_guard lock(m_);
    armed_ = false;
  }

  // Ids count up from 1, leaving 0 free to mark a `StartWait` that holds nothing.
  std::uint64_t add_wait(std::string what) {
    std::lock_guard lock(m_);
    const std::uint64_t id = ++last_wait_;
    waits_.emplace(id, watchdog::WaitSample{std::move(what), Clock::now()});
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

  // Static so the signal handler, which gets no object, can reach the pipe.
  static int wake_write_;

 private:
  // Only a write, which may be used in a signal handler; byte 1 marks SIGTERM apart from the 0 of
  // `wake`, and errno is restored for the interrupted code.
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
    ::pthread_setname_np(::pthread_self(), "bv-watchdog");
    // This thread's own id, so samples leave the watchdog out.
    const std::set<int> skip{static_cast<int>(::gettid())};
    std::optional<Clock::time_point> ending;
    std::optional<watchdog::Guard> guard;
    std::uint64_t last_rchar = 0;
    for (;;) {
      bool armed;
      {
        std::lock_guard lock(m_);
        armed = armed_;
        if (fresh_) {
          guard.emplace(options_.held_for);
          fresh_ = false;
          last_rchar = 0;
        }
      }
      // -1 blocks until a wake when unarmed and not ending; while ending, the milliseconds left to
      // the deadline, never below 0; otherwise the 250 ms sampling period.
      int timeout = -1;
      if (ending) {
        timeout = static_cast<int>(std::max<std::int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(*ending - Clock::now()).count()));
      } else if (armed) {
        timeout = kSampleEveryMs;
      }
      pollfd p{wake_read_, POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) {
        char buf[64];
        ssize_t n;
        bool terminate = false;
        while ((n = ::read(wake_read_, buf, sizeof buf)) > 0) {
          for (ssize_t i = 0; i < n; ++i) terminate |= buf[i] == 1;
        }
        // Only the first SIGTERM starts the countdown. With no callback set, the process ends by
        // the signal at once and prints nothing; otherwise the callback runs on this thread after
        // the mutex is released, with 3 s to take effect.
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
        // Only this process's own threads are sampled here, with no children or files, together
        // with the open waits.
        Sample now = source_.take(false, false, skip);
        {
          std::lock_guard lock(m_);
          for (const auto& [id, w] : waits_) now.waits.push_back(w);
        }
        if (auto wait = watchdog::waited_on(now)) held += "; it waits " + *wait;
        end_by_signal(held);
      }
      // The guard exists only once `arm` has run, so nothing is sampled before the first arming.
      if (!armed || ending || !guard) continue;
      // The open files are looked at only while the program reads fast, and on the first sample
      // (what is open as the start is armed).
      const bool first = last_rchar == 0;
      Sample sample = source_.take(true, first, skip);
      if (!first && sample.rchar - std::min(sample.rchar, last_rchar) >= kFastRead) {
        sample = source_.take(true, true, skip);
      }
      last_rchar = std::max<std::uint64_t>(sample.rchar, 1);
      {
        std::lock_guard lock(m_);
        if (!armed_) continue;  // finished while the sample was taken
        for (const auto& [id, w] : waits_) sample.waits.push_back(w);
      }
      // A reason from the guard ends the process; otherwise the loop waits for the next period.
      if (auto why = guard->step(sample)) stop(*why);
    }
  }

  // The default action is restored and SIGTERM unblocked on this thread, so the parent sees the
  // process killed by SIGTERM; `_exit` with 143 follows in case raise returns.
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

  // The status is read under the mutex; `_exit` skips destructors and atexit handlers, which could
  // otherwise wait on the stuck start.
  [[noreturn]] void stop(const std::string& why) {
    int status;
    {
      std::lock_guard lock(m_);
      status = options_.status;
    }
    say(product() + " could not start: " + why);
    ::_exit(status);
  }

  static constexpr int kSampleEveryMs = 250;
  // 1 MiB of reads between two samples counts as reading fast.
  static constexpr std::uint64_t kFastRead = 1u << 20;
  ProcSource source_;
  int wake_read_ = -1;
  std::mutex m_;
  WatchdogOptions options_;
  bool armed_ = false;
  bool fresh_ = false;
  std::function<void()> ask_;
  std::uint64_t last_wait_ = 0;
  std::map<std::uint64_t, watchdog::WaitSample> waits_;
};

int Watchdog::wake_write_ = -1;

// Made once and never destroyed: its thread lives until the process ends.
Watchdog& the_watchdog() {
  // The first call makes the instance and starts its thread; a function-local static is
  // initialized once even when threads race. It is never deleted.
  static Watchdog* w = new Watchdog;
  return *w;
}

}  // namespace

// Arming again replaces the options and starts the guard afresh.
void watch_start(WatchdogOptions options) { the_watchdog().arm(std::move(options)); }

void start_finished() { the_watchdog().finish(); }

void on_termination(std::function<void()> ask) { the_watchdog().set_ask(std::move(ask)); }

// The wait is part of every sample until this object is destroyed.
StartWait::StartWait(std::string what) : id_(the_watchdog().add_wait(std::move(what))) {}

StartWait::~StartWait() {
  if (id_ != 0) the_watchdog().remove_wait(id_);
}

// The moved-from object is left with id 0, so only one of the two removes the wait.
StartWait::StartWait(StartWait&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

// The wait this object held is removed before it takes the other's.
StartWait& StartWait::operator=(StartWait&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) the_watchdog().remove_wait(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

}  // namespace bv::platform
