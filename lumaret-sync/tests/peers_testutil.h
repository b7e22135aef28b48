#pragma once
// Real download hosts on loopback for the engine's tests: the Node range server with its fault
// modes, and Debian's nginx on a prefix of its own. Both bind 127.0.0.1 on a free port, live in a
// temporary folder of their own and are stopped by their destructors.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"

namespace lumaret::test {

// A fresh temporary folder, removed with everything in it by the destructor.
using bv::testutil::TempDir;

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// One request as the range server logged it.
struct LoggedRequest {
  std::string mode;
  std::optional<std::string> range;  // the Range header, e.g. "bytes=0-99"
  std::optional<std::string> accept_encoding;
};

// tests/peers/range-server.mjs serving one file. `url(mode)` gives a URL whose query selects the
// fault mode (see the script's header); "ok" serves correct 206 answers.
class RangeServer {
 public:
  explicit RangeServer(const std::filesystem::path& file);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& mode = "ok", const std::string& extra_query = "") const;
  // Every request received so far, in arrival order.
  std::vector<LoggedRequest> requests() const;
  // The Range headers received so far, sorted (arrival order between workers is not fixed).
  std::vector<std::string> ranges() const;
  void clear_log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// tests/peers/proxy.mjs: a forward proxy on loopback that logs what passes through it.
class Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:PORT", as proxy settings name it.
  std::string url() const;
  // "METHOD target" per request received so far, in arrival order; the target is the absolute
  // URL of a forwarded request, "host:port" of a tunnel.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Debian's nginx serving the files of `docroot` at http://127.0.0.1:PORT/NAME. Its access log
// records each request's Range header (`range_log()`).
class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& docroot);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& name) const;
  // "status range" per logged request, sorted. nginx writes a request's line after it has sent
  // the answer, so a client may finish before its lines are there: this waits (bounded) until
  // the log holds at least `at_least` lines.
  std::vector<std::string> range_log(std::size_t at_least) const;

 private:
  TempDir prefix_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Starts a program with argv (no shell); returns its pid. stdout goes to `stdout_path` when given.
pid_t spawn(const std::vector<std::string>& argv,
            const std::filesystem::path* stdout_path = nullptr);
// Sends `sig` to pid and reaps it.
void stop_process(pid_t pid, int sig);

}  // namespace lumaret::test
