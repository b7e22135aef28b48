#pragma once
// tests/peers/mod-api.mjs for the account, library and update tests: the website's mod API over
// HTTPS on loopback, checking DPoP-bound tokens at the test identity server (same test CA), with
// releases, download tickets and the latest-release answer set by the test, and scripted faults.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/testing/identity_server.h"
#include "json/value.h"
#include "net/http.h"
#include "net/url.h"

namespace bv::updates::testing {

// One API request as the stand-in logged it.
struct ApiRequest {
  std::string method;
  std::string path;                   // raw, as sent ("/api/mods/a%2Fb/download")
  std::string query;                  // without "?"
  std::vector<std::string> segments;  // the path's segments, percent-decoded
  std::optional<std::string> authorization;
  json::Value proof;  // the DPoP proof's claims (null when it had none)
  std::string body;
  int status = 0;
  std::optional<std::string> rejected;  // why the token or proof check failed
};

class ModApiServer {
 public:
  explicit ModApiServer(const account::testing::IdentityServer& identity);
  ModApiServer(const ModApiServer&) = delete;
  ModApiServer& operator=(const ModApiServer&) = delete;

  [[nodiscard]] bool ok() const { return !origin_.empty(); }
  // https://localhost:PORT
  [[nodiscard]] const std::string& origin() const { return origin_; }
  // The API base URL (path "/").
  [[nodiscard]] net::Url base() const;

  // Serves `manifest_json` for the release and a ticket with `download_url` and `file_id` (the
  // manifest's "fileId" when none), as an object or, with `ticket_array`, the array form.
  void set_release(const std::string& mod_id, const std::string& release_id,
                   const std::string& manifest_json, const std::string& download_url,
                   const std::optional<std::string>& file_id = std::nullopt,
                   bool ticket_array = false);
  // The answer of api/mods/latest (any JSON text).
  void set_latest(const std::string& json_answer);
  // Answers for a raw path ("*": any), each used once unless it has "repeat":true:
  // [{"status":n,"headers":[[k,v],...],"body":"...","hold":bool,"repeat":bool}].
  void script(const std::string& path, const std::string& json_responses);
  [[nodiscard]] std::vector<ApiRequest> log();
  void clear_log();
  [[nodiscard]] std::size_t held();
  // Polls (at most 10 s of real time) until at least `n` requests are held.
  [[nodiscard]] bool wait_held(std::size_t n);
  void release_held();

 private:
  std::unique_ptr<net::testing::NodePeer> peer_;
  account::testing::PeerControl control_;
  std::string origin_;
};

}  // namespace bv::updates::testing
