#pragma once
// tests/peers/identity-server.mjs for the account, library and update tests: two realms of a
// real OpenID provider over HTTPS on loopback with a test certificate authority made for it, and
// its control endpoint (switches, scripted answers, the request log, held requests, logins).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/environment.h"
#include "base/result.h"
#include "json/value.h"
#include "net/http.h"
#include "net/http_testutil.h"

namespace bv::account::testing {

// The control endpoint of a loopback peer (POST bodies and answers are JSON); also the count of
// its held requests.
class PeerControl {
 public:
  PeerControl() = default;
  PeerControl(std::string origin, const net::HttpClientOptions& options);
  // The JSON answer of a 200, else the failure.
  [[nodiscard]] Result<json::Value> call(const std::string& method, const std::string& path,
                                         const std::string& body = "") const;
  // POST that only reports a failure on the error stream, naming `what`.
  void post(const std::string& what, const std::string& path, const std::string& body) const;
  [[nodiscard]] std::size_t held() const;  // GET /control/held
  // Polls (at most 10 s of real time) until at least `n` requests are held.
  [[nodiscard]] bool wait_held(std::size_t n) const;

 private:
  std::string origin_;
  std::shared_ptr<net::HttpClient> http_;
};

// A string member of a JSON object, if it is one.
[[nodiscard]] std::optional<std::string> text_member(const json::Value& v, std::string_view key);

// One request as the server logged it.
struct LoggedRequest {
  std::string method;
  std::string path;                          // without the query
  std::optional<std::string> dpop;           // the DPoP header
  std::optional<std::string> dpop_nonce;     // the proof's `nonce` claim
  std::optional<std::string> dpop_ath;       // the proof's `ath` claim
  std::optional<std::string> authorization;  // the Authorization header
  json::Value form;                          // a form body's pairs as an object
  int status = 0;                            // 0 while unanswered
};

class IdentityServer {
 public:
  IdentityServer();
  IdentityServer(const IdentityServer&) = delete;
  IdentityServer& operator=(const IdentityServer&) = delete;

  [[nodiscard]] bool ok() const { return !origin_.empty(); }
  // https://localhost:PORT
  [[nodiscard]] const std::string& origin() const { return origin_; }
  // The realm's issuer (local shares staging's realm, as in the program).
  [[nodiscard]] std::string issuer(Environment environment) const;
  // For AccountOptions::issuer.
  [[nodiscard]] std::function<std::string(Environment)> issuer_function() const;
  // An issuer whose paths answer what POST /control/script queued for them.
  [[nodiscard]] std::string scripted_issuer(const std::string& name) const;
  // The test CA, for HttpClientOptions::extra_ca_pem.
  [[nodiscard]] const std::string& ca_pem() const { return pki_.ca_pem; }
  // The test CA and the loopback server certificate, for other peers of the same test.
  [[nodiscard]] const net::testing::TestPki& pki() const { return pki_; }
  // A client that trusts the test CA, with the program's other defaults.
  [[nodiscard]] net::HttpClientOptions client_options() const;

  // POST /control/switches with this JSON object, e.g. R"({"rotateRefreshTokens":true})".
  void set_switches(const std::string& json_object);
  // Queues answers for a path of the scripted issuer: each {"status":n,"headers":[[k,v],...],
  // "body":"...","hold":bool}; the last one repeats.
  void script(const std::string& path, const std::string& json_responses);
  [[nodiscard]] std::vector<LoggedRequest> log();
  // Only the requests whose path ends with `suffix` (e.g. "/token").
  [[nodiscard]] std::vector<LoggedRequest> log_of(const std::string& suffix);
  void clear_log();
  [[nodiscard]] std::size_t held();
  // Polls (at most 10 s of real time) until at least `n` requests are held.
  [[nodiscard]] bool wait_held(std::size_t n);
  void release();
  // Walks the authorization URL through the login form as user `login`, with extra claims as a
  // JSON object; gives the brivano-vesk:// callback URL.
  [[nodiscard]] Result<std::string> login(const std::string& authorize_url,
                                          const std::string& login,
                                          const std::string& claims_json = "{}");

 private:
  net::testing::TempDir dir_;
  net::testing::TestPki pki_;
  std::unique_ptr<net::testing::NodePeer> peer_;
  PeerControl control_;
  std::string origin_;
};

}  // namespace bv::account::testing
