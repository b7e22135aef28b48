/*
 * Starts helper servers as child processes for tests and reads back what they log. spawn launches
 * a program through posix_spawnp and can send its stdout to a file. The Node peers print their
 * port there, and start_node_peer polls that file. Nginx instead gets a free port, a config
 * written under its prefix, and a poll until the port accepts connections. Both waits go through
 * wait_until_ready, which stops early if the child exits. The request accessors reread the whole
 * log on every call, and the destructors pass the pid to stop_process.
 */
#include "peers_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/poll_testutil.h"
#include "net/http_testutil.h"

extern char** environ;

namespace lumaret::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::string_view content) {
  // Creates missing parent folders first, so callers can write to nested paths in a fresh temp
  // folder.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream's state is checked after the write, so a failed open or a short write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  // A missing file leaves the stream unopened, so the copy below yields an empty string rather
  // than throwing; the log readers rely on this before the first request is logged.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path* stdout_path) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers. The strings in argv outlive the call, and the list
  // must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path) {
    // Opens the file as descriptor 1 in the child only, truncating it, so each start reads a fresh
    // port line.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  // posix_spawnp looks the program up in PATH, and the child inherits this process's environment.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void stop_process(pid_t pid, int sig) {
  // A pid of -1 marks a child that never started or was already reaped by wait_until_ready, so
  // nothing is signalled.
  if (pid <= 0) return;
  kill(pid, sig);
  int status = 0;
  // Polls for up to 300 × 10 ms = 3 s for the child to end after `sig`, then escalates to SIGKILL
  // and blocks until it is reaped.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

namespace {

bool exited(pid_t pid) {
  int status = 0;
  // This reaps the child when it has ended, so the pid must not be waited on again afterwards.
  return waitpid(pid, &status, WNOHANG) == pid;
}

bool can_connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success only means something is listening on loopback at `port`; nothing is sent over the
  // connection.
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Value of `"key":"..."` in one JSON log line written by the range server (plain ASCII values).
std::optional<std::string> json_field(const std::string& line, const std::string& key) {
  // For key "mode" the tag is `"mode":`; in `{"mode":"ok","range":null}` the value starts with the
  // quote after the colon and ends at the next quote, giving "ok", while "range" hits the null
  // check and yields nullopt.
  std::string tag = "\"" + key + "\":";
  auto at = line.find(tag);
  if (at == std::string::npos) return std::nullopt;
  at += tag.size();
  if (line.compare(at, 4, "null") == 0) return std::nullopt;
  auto end = line.find('"', at + 1);
  return line.substr(at + 1, end - at - 1);
}

// Checks `ready` every 10 ms for up to a minute (widened by the tests' time scale) while the peer
// process runs. False when the time ran out or the process ended first (then `pid` becomes -1).
template <class Ready>
bool wait_until_ready(pid_t& pid, Ready ready) {
  // steady_clock is used so changes to the wall clock cannot shorten or stretch the wait.
  const auto give_up = std::chrono::steady_clock::now() + bv::testutil::scaled(60s);
  while (std::chrono::steady_clock::now() < give_up) {
    if (ready()) return true;
    if (exited(pid)) {
      // exited() has already reaped the child, so the caller's pid is cleared to keep stop_process
      // from signalling a reused pid.
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Starts a Node peer of tests/peers/ that prints its port as the first line of its output.
uint16_t start_node_peer(pid_t& pid, const TempDir& dir, const std::string& script,
                         std::vector<std::string> args) {
  fs::path port_file = dir / "port";
  std::vector<std::string> argv{"node", std::string(BV_SOURCE_DIR) + "/tests/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script's stdout goes to the port file, which is how its chosen port reaches this process.
  pid = spawn(argv, &port_file);
  uint16_t port = 0;
  wait_until_ready(pid, [&] {
    std::string text = read_file(port_file);
    // A port without its newline may be a partial write, so parsing waits for the full line; stoi
    // then reads "41234\n" as 41234.
    if (text.find('\n') == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoi(text));
    return true;
  });
  // Returns to 0 here when the wait timed out or the node process ended before printing, because
  // the lambda never set the port.
  if (port == 0) {
    stop_process(pid, SIGKILL);
    throw std::runtime_error(script + " did not start");
  }
  return port;
}

}  // namespace

RangeServer::RangeServer(const fs::path& file) {
  // dir_ is constructed before this body runs, so the log path inside it is valid when passed to
  // the script.
  port_ = start_node_peer(pid_, dir_, "range-server.mjs",
                          {"--file", file.string(), "--log", (dir_ / "log").string()});
}

RangeServer::~RangeServer() { stop_process(pid_, SIGTERM); }

std::string RangeServer::url(const std::string& mode, const std::string& extra_query) const {
  std::string u = "http://127.0.0.1:" + std::to_string(port_) + "/archive.bin?mode=" + mode;
  if (!extra_query.empty()) u += "&" + extra_query;
  return u;
}

std::vector<LoggedRequest> RangeServer::requests() const {
  std::vector<LoggedRequest> out;
  std::istringstream in(read_file(dir_ / "log"));
  // One JSON object per line. A line without "mode" gets an empty mode rather than being skipped.
  for (std::string line; std::getline(in, line);) {
    out.push_back(LoggedRequest{json_field(line, "mode").value_or(""), json_field(line, "range"),
                                json_field(line, "acceptEncoding")});
  }
  return out;
}

Proxy::Proxy() {
  port_ = start_node_peer(pid_, dir_, "proxy.mjs", {"--log", (dir_ / "log").string()});
}

Proxy::~Proxy() { stop_process(pid_, SIGTERM); }

std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Proxy::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_ / "log"));
  for (std::string line; std::getline(in, line);) {
    out.push_back(json_field(line, "method").value_or("") + " " +
                  json_field(line, "target").value_or(""));
  }
  return out;
}

std::vector<std::string> RangeServer::ranges() const {
  std::vector<std::string> out;
  // Requests without a Range header appear as "none", so they still show up in the sorted list.
  for (const auto& r : requests()) out.push_back(r.range.value_or("none"));
  std::sort(out.begin(), out.end());
  return out;
}

void RangeServer::clear_log() const {
  std::error_code ec;
  // The error_code overload keeps a missing log from throwing.
  fs::remove(dir_ / "log", ec);
}

Nginx::Nginx(const fs::path& docroot) {
  fs::create_directories(prefix_ / "conf");
  fs::create_directories(prefix_ / "logs");
  // Up to five attempts, each with a fresh free port, because another process may take the port
  // between free_port() and nginx binding it.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    uint16_t port = bv::net::testing::free_port();
    std::string p = prefix_.path().string();
    // daemon off and master_process off keep nginx in the spawned process itself, so pid_ is the
    // server. The temp paths and logs are all placed under the prefix, so nothing is written to
    // system folders.
    write_file(prefix_ / "conf/nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p +
                   "/logs/nginx.pid;\nerror_log " + p +
                   "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                   "  log_format ranges '$status $http_range';\n"
                   "  access_log " +
                   p +
                   "/logs/access.log ranges;\n"
                   "  client_body_temp_path " +
                   p +
                   "/tmp_body;\n"
                   "  proxy_temp_path " +
                   p +
                   "/tmp_proxy;\n"
                   "  fastcgi_temp_path " +
                   p +
                   "/tmp_fastcgi;\n"
                   "  uwsgi_temp_path " +
                   p +
                   "/tmp_uwsgi;\n"
                   "  scgi_temp_path " +
                   p +
                   "/tmp_scgi;\n"
                   "  sendfile on;\n"
                   "  server {\n    listen 127.0.0.1:" +
                   std::to_string(port) +
                   ";\n"
                   "    root " +
                   fs::absolute(docroot).string() + ";\n  }\n}\n");
    // The -e flag points the startup error log into the prefix before the config is read.
    pid_ = spawn({"nginx", "-p", p, "-c", "conf/nginx.conf", "-e", p + "/logs/error.log"});
    // Only a connectable port counts as started. If nginx exits first, wait_until_ready clears
    // pid_.
    if (wait_until_ready(pid_, [&] { return can_connect(port); })) port_ = port;
    if (port_ == 0) {
      stop_process(pid_, SIGKILL);
      pid_ = -1;
    }
  }
  if (port_ == 0) throw std::runtime_error("nginx did not start");
}

// SIGQUIT asks nginx for a graceful shutdown. stop_process still escalates to SIGKILL after its
// wait.
Nginx::~Nginx() { stop_process(pid_, SIGQUIT); }

std::string Nginx::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::vector<std::string> Nginx::range_log(std::size_t at_least) const {
  std::vector<std::string> out;
  bv::testutil::poll_until([&] {
    // Each poll rereads the whole log, so the list is rebuilt from scratch rather than appended
    // to.
    out.clear();
    std::istringstream in(read_file(prefix_ / "logs/access.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out.size() >= at_least;
  });
  // Sorted because the order of lines from concurrent requests is not fixed. A line reads like
  // "206 bytes=0-99", with "-" when no Range header was sent.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumaret::test
