#pragma once
// The shared test support for everything that talks to a loopback peer (library
// bv_net_testutil): free ports, the test peers of tests/peers/ under node, the loopback HTTP
// fixture and a test certificate authority made with the openssl command-line tool.
#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "base/unique_fd.h"

namespace bv::net::testing {

// A private temporary folder, removed with everything in it.
using bv::testutil::TempDir;

// A port on 127.0.0.1 that was free a moment ago (bound, then closed): nothing listens there
// until someone binds it again.
[[nodiscard]] std::uint16_t free_port();

struct TestPki {
  std::filesystem::path ca_cert;      // PEM of the test CA
  std::filesystem::path server_cert;  // for "localhost" and 127.0.0.1, signed by the CA
  std::filesystem::path server_key;
  std::string ca_pem;  // contents of ca_cert
};

// Runs a command given as arguments (no shell), standard output and error to /dev/null; true
// when it ran and exited with status 0.
bool run_command(const std::vector<std::string>& argv);

// Makes a CA and a server certificate in `dir`. Empty fields on failure (with a message on
// standard error).
TestPki make_test_pki(const std::filesystem::path& dir);

// A test peer script of tests/peers/ running under node: started with its arguments, it prints one
// line (its ports, as JSON) and ends when its standard input closes. Stopped (stdin closed, then
// SIGTERM) when destroyed.
class NodePeer {
 public:
  NodePeer(const std::string& script, const std::vector<std::string>& args);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  // The first line the peer printed; empty when it did not start (or said nothing in a minute,
  // widened by the tests' time scale).
  [[nodiscard]] const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;  // the peer ends when this closes
  std::string first_line_;
};

// The integer after "key": in a peer's first line; 0 when absent.
[[nodiscard]] int json_port(const std::string& line, const std::string& key);

// tests/peers/http-fixture.mjs running under node; stopped (stdin closed, then SIGTERM) when
// destroyed.
class HttpFixture {
 public:
  // With `pki` set, also serves HTTPS with its server certificate. With `files_dir` set,
  // "/files/NAME" serves the file of that name in it as it is at the time of the request.
  explicit HttpFixture(const TestPki* pki = nullptr, const std::filesystem::path& files_dir = {});
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  [[nodiscard]] bool ok() const { return http_port_ > 0; }
  [[nodiscard]] std::string http(const std::string& path) const;
  [[nodiscard]] std::string https(const std::string& path) const;
  // The same HTTPS server on 127.0.0.2, which its certificate does not name.
  [[nodiscard]] std::string https_wrong_name(const std::string& path) const;

 private:
  NodePeer peer_;
  int http_port_ = 0;
  int https_port_ = 0;
  int https_alt_port_ = 0;
};

}  // namespace bv::net::testing
