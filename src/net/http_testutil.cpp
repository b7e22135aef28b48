/*
 * Provides loopback test helpers: a free TCP port, child commands run through posix_spawnp, a
 * throwaway CA and server certificate made by the openssl tool, and node peer scripts driven over
 * pipes. NodePeer starts a script with its stdin and stdout on pipes, then waits for the first
 * line of output, which carries the peer's ports as JSON. HttpFixture builds a NodePeer and reads
 * its ports from that line with json_port. A TestPki from make_test_pki can be handed to
 * HttpFixture, which passes its certificate and key paths to the script so it also serves HTTPS.
 */
#include "net/http_testutil.h"
#include "base/poll_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Handed to posix_spawnp so every child process gets this process's environment.
extern char** environ;

namespace bv::net::testing {

namespace fs = std::filesystem;

std::uint16_t free_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The char pointers point into the strings of `argv`, so `argv` must stay alive until posix_spawnp
// returns. The trailing nullptr ends the argument list that exec expects.
bool run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams of the child go to /dev/null, so openssl's chatter does not mix with the
  // test output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child's real exit status is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Reads the whole file as raw bytes, giving an empty string when it cannot be opened.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Runs three openssl steps joined by &&, so it stops at the first one that fails: a self-signed EC
// root made fit for signing certificates, a key and request for CN=localhost, then a certificate
// for that request signed by the root with the extensions of ext.cnf.
TestPki make_test_pki(const fs::path& dir) {
  TestPki pki;
  const std::string ca_key = dir / "ca.key", ca = dir / "ca.pem", key = dir / "server.key",
                    csr = dir / "server.csr", cert = dir / "server.pem", ext = dir / "ext.cnf";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n";
  bool ok =
      run_command({"openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-keyout",
                   ca_key,
                   "-out",
                   ca,
                   "-days",
                   "2",
                   "-subj",
                   "/CN=Test Root CA",
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"}) &&
      run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"}) &&
      run_command({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                   "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
  // On failure every field of `pki` keeps its empty default, and callers test for that.
  if (!ok) {
    std::fprintf(stderr, "could not make the test certificates with openssl\n");
    return pki;
  }
  pki.ca_cert = ca;
  pki.server_cert = cert;
  pki.server_key = key;
  pki.ca_pem = slurp(ca);
  return pki;
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) {
  // The script path is absolute, built from BV_SOURCE_DIR, so the working directory does not
  // matter.
  std::vector<std::string> argv = {"node", std::string(BV_SOURCE_DIR) + "/tests/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_args;
  for (const auto& a : argv) c_args.push_back(const_cast<char*>(a.c_str()));
  c_args.push_back(nullptr);

  int in[2], out[2];
  // Both pipes are close-on-exec. The child only gets the copies that dup2 places on fds 0 and 1,
  // since dup2 clears that flag on the new descriptor. If a pipe cannot be made, pid_ stays -1 and
  // first_line_ stays empty.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  UniqueFd out_read(out[0]), out_write(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends. Closing stdin_ then gives the peer end of
  // file, and a peer that dies gives end of file on out_read.
  in_read.reset();
  out_write.reset();
  stdin_ = std::move(in_write);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Node starts slowly on a loaded machine.
  const auto give_up =
      std::chrono::steady_clock::now() + bv::testutil::scaled(std::chrono::seconds(60));
  std::string line;
  // Reads until a newline arrives, the time limit runs out, poll fails or times out, or the pipe
  // reaches end of file. Bytes after the first newline are dropped.
  pollfd p{out_read.get(), POLLIN, 0};
  for (;;) {
    if (line.find('\n') != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // A partial line with no newline leaves first_line_ empty, so callers see the peer as not
  // started.
  if (auto nl = line.find('\n'); nl != std::string::npos) first_line_ = line.substr(0, nl);
}

// stdin_ is closed first so the peer can end by itself. SIGTERM then stops it if it has not, and
// waitpid reaps it so no zombie is left.
NodePeer::~NodePeer() {
  stdin_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Matches the key with its quotes and colon, so looking up "http" does not match "https" or
// "https_alt". atoi then reads the number after the colon: for {"http":8080} the key is found at
// 1, 1+4+3 = 8 points at "8080". Returns 0 when the key is missing or no number follows.
int json_port(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::atoi(line.c_str() + at + key.size() + 3);
}

namespace {
// No pki means the script gets no certificate arguments and serves plain HTTP only.
std::vector<std::string> fixture_args(const TestPki* pki, const std::filesystem::path& files_dir) {
  std::vector<std::string> args;
  if (pki) args = {"--cert", pki->server_cert.string(), "--key", pki->server_key.string()};
  if (!files_dir.empty()) args.insert(args.end(), {"--files", files_dir.string()});
  return args;
}
}  // namespace

// peer_ is declared before the port fields, so it is built and its first line read before the
// ports are taken from it. A port missing from that line stays 0.
HttpFixture::HttpFixture(const TestPki* pki, const std::filesystem::path& files_dir)
    : peer_("http-fixture.mjs", fixture_args(pki, files_dir)),
      http_port_(json_port(peer_.first_line(), "http")),
      https_port_(json_port(peer_.first_line(), "https")),
      https_alt_port_(json_port(peer_.first_line(), "https_alt")) {}

// Builds URLs from the numeric loopback address rather than a name, so no resolver is involved.
std::string HttpFixture::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string HttpFixture::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

}  // namespace bv::net::testing

namespace bv::net::testing {
std::string HttpFixture::https_wrong_name(const std::string& path) const {
  return "https://127.0.0.2:" + std::to_string(https_alt_port_) + path;
}
}  // namespace bv::net::testing
