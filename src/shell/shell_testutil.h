#pragma once
// Test helpers of the shell: child processes, the loopback website peer, and a fake of the
// web-view shell whose "main thread" is whatever thread calls run_posted().
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/thread_annotations.h"
#include "net/http_testutil.h"
#include "shell/web_views.h"

namespace bv::shell {

std::string read_all_fd(int fd);

// Runs `program` with the current environment plus `vars`, less `unset`, with no standard input;
// gives its exit status (-1 when killed), standard output and standard error. Killed after 20 s.
std::tuple<int, std::string, std::string> run_program(
    const std::string& program, const std::map<std::string, std::string>& vars,
    const std::vector<std::string>& unset);

// tests/peers/website-probe.mjs: one loopback server per behaviour.
class WebsitePeer {
 public:
  WebsitePeer();
  ~WebsitePeer();
  WebsitePeer(const WebsitePeer&) = delete;
  WebsitePeer& operator=(const WebsitePeer&) = delete;

  // "http://127.0.0.1:<port>" of a behaviour: ok, notfound, down, stall, loop, slow.
  std::string origin(const std::string& behaviour) const;
  int port(const std::string& behaviour) const;
  // Requests seen by each server so far.
  std::map<std::string, int> counts() const;

 private:
  net::testing::NodePeer peer_;
  std::map<std::string, int> ports_;
};

// One peer shared by the tests of this program (started on first use, stopped at exit). Tests
// that look at request counts compare before and after.
WebsitePeer& shared_peer();

class FakeWebViews : public WebViews {
 public:
  struct Call {
    std::string op;  // create, navigate, show, hide, close
    std::string label;
    std::string url;  // navigate only
  };

  Result<void> create_website(const WebsiteViewSpec& spec) override;
  Result<void> navigate(std::string_view label, const std::string& url) override;
  Result<void> set_visible(std::string_view label, bool visible) override;
  Result<void> close(std::string_view label) override;
  Result<void> post(std::function<void()> task) override;
  void status_changed() override;

  // How many times a change of the connection's shown state was told.
  int told() const;
  // Runs the posted tasks, in order, on the calling thread (including tasks they post).
  void run_posted();

  std::vector<Call> calls() const;
  std::vector<std::string> ops_for(const std::string& label) const;
  // Every navigation so far, as "<label> <url>".
  std::vector<std::string> navigations() const;
  // Labels created and not closed since.
  std::vector<std::string> open_views() const;
  std::vector<WebsiteViewSpec> created() const;

  // Failure injection: the next matching request fails with `text`.
  void fail_next(const std::string& op, std::string text);
  // create_website blocks until release_creation() (once armed).
  void hold_creation();
  void release_creation();
  // Waits (real time, bounded) until a creation is being held.
  bool wait_for_held_creation();

 private:
  Result<void> record(const std::string& op, std::string_view label, std::string url = "");

  mutable bv::Mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<Call> calls_ GUARDED_BY(mutex_);
  std::vector<WebsiteViewSpec> created_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> posted_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> failures_ GUARDED_BY(mutex_);
  bool hold_ GUARDED_BY(mutex_) = false;
  bool holding_ GUARDED_BY(mutex_) = false;
  int told_ GUARDED_BY(mutex_) = 0;
};

}  // namespace bv::shell
