/*
 * Test helpers that run a program as a child process and capture its output, talk to the loopback
 * website peer over raw sockets, and fake the web-view shell by recording calls. run_program
 * drains the child's standard output on a second thread while the calling thread reads standard
 * error against a deadline. FakeWebViews keeps every field under one mutex. It shares one
 * condition variable between the blocked creator and the test thread waiting for it, and it runs
 * posted tasks only when a test calls run_posted().
 */
#include "shell/shell_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/poll_testutil.h"
#include "base/unique_fd.h"

namespace bv::shell {

// Reads until end of file or a read error, retrying reads interrupted by a signal. On a socket or
// pipe this returns only once the other side has closed.
std::string read_all_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::tuple<int, std::string, std::string> run_program(
    const std::string& program, const std::map<std::string, std::string>& vars,
    const std::vector<std::string>& unset) {
  int out_fds[2], err_fds[2];
  // The pipes are close-on-exec, but dup2 clears that flag on the copies, so only the standard
  // streams survive the exec.
  if (pipe2(out_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (pipe2(err_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out_fds[1], STDOUT_FILENO);
    dup2(err_fds[1], STDERR_FILENO);
    // `unset` is applied first, then the two fixed names, then `vars`, so a test can still set
    // either fixed name through `vars`.
    for (const auto& name : unset) unsetenv(name.c_str());
    unsetenv("BRIVANO_ENV");
    unsetenv("BRIVANO_LOCAL_URL");
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, so the status 127 means the program could not be started.
    _exit(127);
  }
  // The parent's write ends must be closed, or the reads below would never see end of file after
  // the child exits.
  out_write.reset();
  err_write.reset();
  std::string out, err;
  // Both pipes are drained at once so the child never blocks on a full pipe that nobody is
  // reading.
  std::thread reader([&] { out = read_all_fd(out_read.get()); });
  const auto deadline =
      std::chrono::steady_clock::now() + bv::testutil::scaled(std::chrono::seconds(60));
  err = [&] {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{err_read.get(), POLLIN, 0};
      int remaining = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count());
      // At the deadline the child is killed. Its pipes then close, which lets the stdout thread
      // and waitpid finish.
      if (remaining <= 0) {
        kill(pid, SIGKILL);
        break;
      }
      // A timeout or an interrupted poll loops back to recompute the remaining time.
      if (poll(&p, 1, remaining) <= 0) continue;
      ssize_t n = read(err_read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }();
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  // A child ended by a signal, including the SIGKILL above, reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// The peer's first line lists one "name":port pair per behaviour; for {"ok":41000,"down":41001},
// ports_ becomes ok→41000 and down→41001.
WebsitePeer::WebsitePeer() : peer_("website-probe.mjs", {}) {
  const std::string& line = peer_.first_line();
  static const std::regex pair("\"(\\w+)\":(\\d+)");
  for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it) {
    ports_[(*it)[1]] = std::stoi((*it)[2]);
  }
  if (ports_.empty()) throw std::runtime_error("the website peer did not start: " + line);
}

WebsitePeer::~WebsitePeer() = default;

// An unknown behaviour throws std::out_of_range from at().
int WebsitePeer::port(const std::string& behaviour) const { return ports_.at(behaviour); }

std::string WebsitePeer::origin(const std::string& behaviour) const {
  return "http://127.0.0.1:" + std::to_string(port(behaviour));
}

std::map<std::string, int> WebsitePeer::counts() const {
  // A raw HTTP/1.0 request keeps this helper free of the client under test.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port("ok")));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::map<std::string, int> out;
  // If the connection fails, the result is an empty map rather than an error.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The byte count excludes the array's terminating NUL. Reading to end of file relies on the
    // server closing the connection after its HTTP/1.0 reply.
    const char req[] = "GET /__count HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!write(fd.get(), req, sizeof req - 1);
    std::string text = read_all_fd(fd.get());
    static const std::regex pair("\"(\\w+)\":(\\d+)");
    for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it) {
      out[(*it)[1]] = std::stoi((*it)[2]);
    }
  }
  return out;
}

WebsitePeer& shared_peer() {
  // A function-local static is built on the first call and destroyed at program exit.
  static WebsitePeer peer;
  return peer;
}

Result<void> FakeWebViews::record(const std::string& op, std::string_view label, std::string url) {
  bv::MutexLock lock(mutex_);
  // A pending failure is used up once: the call returns it and is not recorded in calls_.
  if (auto it = failures_.find(op); it != failures_.end()) {
    std::string text = std::move(it->second);
    failures_.erase(it);
    return fail(std::move(text), ErrorCode::other);
  }
  calls_.push_back({op, std::string(label), std::move(url)});
  return {};
}

Result<void> FakeWebViews::create_website(const WebsiteViewSpec& spec) {
  {
    bv::MutexLock lock(mutex_);
    // Setting holding_ and notifying wakes wait_for_held_creation. The wait then blocks here until
    // release_creation clears hold_.
    if (hold_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&]() REQUIRES(mutex_) { return !hold_; });
      holding_ = false;
    }
  }
  // The lock is released before this point because record takes it itself. created_ only grows
  // when the creation succeeds.
  auto r = record("create", spec.label);
  if (r) {
    bv::MutexLock lock(mutex_);
    created_.push_back(spec);
  }
  return r;
}

Result<void> FakeWebViews::navigate(std::string_view label, const std::string& url) {
  return record("navigate", label, url);
}

Result<void> FakeWebViews::set_visible(std::string_view label, bool visible) {
  return record(visible ? "show" : "hide", label);
}

Result<void> FakeWebViews::close(std::string_view label) { return record("close", label); }

Result<void> FakeWebViews::post(std::function<void()> task) {
  bv::MutexLock lock(mutex_);
  // An injected failure drops the task without queueing it.
  if (auto it = failures_.find("post"); it != failures_.end()) {
    std::string text = std::move(it->second);
    failures_.erase(it);
    return fail(std::move(text), ErrorCode::other);
  }
  posted_.push_back(std::move(task));
  return {};
}

void FakeWebViews::status_changed() {
  bv::MutexLock lock(mutex_);
  ++told_;
}

int FakeWebViews::told() const {
  bv::MutexLock lock(mutex_);
  return told_;
}

void FakeWebViews::run_posted() {
  for (;;) {
    std::function<void()> task;
    {
      // Each task is popped under the lock but run without it. A task may then post more, and
      // those run in this same loop.
      bv::MutexLock lock(mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

std::vector<FakeWebViews::Call> FakeWebViews::calls() const {
  bv::MutexLock lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeWebViews::ops_for(const std::string& label) const {
  bv::MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.label == label) out.push_back(c.op);
  }
  return out;
}

std::vector<std::string> FakeWebViews::navigations() const {
  bv::MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.op == "navigate") out.push_back(c.label + " " + c.url);
  }
  return out;
}

std::vector<std::string> FakeWebViews::open_views() const {
  bv::MutexLock lock(mutex_);
  std::vector<std::string> out;
  // Replays the calls in order; a close removes every copy of its label. For create a, create a,
  // close a, the result is empty.
  for (const auto& c : calls_) {
    if (c.op == "create") out.push_back(c.label);
    if (c.op == "close") std::erase(out, c.label);
  }
  return out;
}

std::vector<WebsiteViewSpec> FakeWebViews::created() const {
  bv::MutexLock lock(mutex_);
  return created_;
}

void FakeWebViews::fail_next(const std::string& op, std::string text) {
  bv::MutexLock lock(mutex_);
  // A second fail_next for the same op replaces the pending text.
  failures_[op] = std::move(text);
}

void FakeWebViews::hold_creation() {
  bv::MutexLock lock(mutex_);
  hold_ = true;
}

void FakeWebViews::release_creation() {
  bv::MutexLock lock(mutex_);
  hold_ = false;
  cv_.notify_all();
}

bool FakeWebViews::wait_for_held_creation() {
  bv::MutexLock lock(mutex_);
  // Returns false if no creation is held before the scaled timeout.
  return cv_.wait_for(lock, bv::testutil::scaled(std::chrono::seconds(60)),
                      [&]() REQUIRES(mutex_) { return holding_; });
}

}  // namespace bv::shell
