/*
 * Starts the identity-server Node peer with a freshly made test PKI and then drives it only
 * through its HTTP control endpoint. The constructor reads the peer's first output line as JSON to
 * learn its origin, and only after that is the PeerControl connected and ok() true. Every later
 * member is a PeerControl call: switches and scripts are POSTs that only report failures on
 * stderr, log() turns the logged JSON array into LoggedRequest values, and login() returns the
 * callback URL the peer reached.
 */
#include "account/testing/identity_server.h"
#include "base/poll_testutil.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace bv::account::testing {

// Gives nothing both when the key is absent and when its value is not a string, so a JSON null or
// number reads as absent too.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

PeerControl::PeerControl(std::string origin, const net::HttpClientOptions& options)
    : origin_(std::move(origin)), http_(std::make_shared<net::HttpClient>(options)) {}

Result<json::Value> PeerControl::call(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  // A default-constructed PeerControl has no client, as in a server whose peer never reported its
  // origin; every call then fails here instead of dereferencing null.
  if (!http_) return fail("the peer did not start", ErrorCode::other);
  net::HttpRequest request;
  request.method = method;
  request.url = origin_ + path;
  // Only POST carries a body, and an empty one goes as {} so the peer always gets a JSON object;
  // GET sends none.
  if (method == "POST") request.set_json(body.empty() ? "{}" : body);
  auto response = http_->send(request);
  if (!response) return fail(response.error().text, ErrorCode::other);
  // Any status but 200 is a failure naming the path and the status, another 2xx included.
  if (response->status != 200) {
    return fail("control " + path + " answered " + std::to_string(response->status),
                ErrorCode::other);
  }
  return json::parse(response->body);
}

void PeerControl::post(const std::string& what, const std::string& path,
                       const std::string& body) const {
  if (auto r = call("POST", path, body); !r) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), r.error().text.c_str());
  }
}

std::size_t PeerControl::held() const {
  auto r = call("GET", "/control/held");
  // A failed control call counts as nothing held.
  if (!r) return 0;
  const json::Value* n = r->find("held");
  // A missing held member, or one that is not an unsigned integer, also reads as 0.
  return n && n->as_u64() ? static_cast<std::size_t>(*n->as_u64()) : 0;
}

bool PeerControl::wait_held(std::size_t n) const {
  // Gives false when the held count has not reached n in time.
  return bv::testutil::poll_until([&] { return held() >= n; });
}

// pki_ is built from dir_.path() in the initializer, which relies on dir_ being declared before
// pki_ in the class.
IdentityServer::IdentityServer() : pki_(net::testing::make_test_pki(dir_.path())) {
  // Every early return leaves origin_ empty, so ok() is false and control_ stays default, making
  // later control calls fail.
  if (pki_.ca_pem.empty()) return;
  peer_ = std::make_unique<net::testing::NodePeer>(
      "identity-server.mjs",
      std::vector<std::string>{"--cert", pki_.server_cert.string(), "--key",
                               pki_.server_key.string(), "--ca", pki_.ca_cert.string()});
  // The peer's first output line must be a JSON object with a string origin member; otherwise the
  // server stays not ok.
  auto info = json::parse(peer_->first_line());
  if (!info) return;
  auto origin = text_member(*info, "origin");
  if (!origin) return;
  // control_ uses client_options() so its client trusts the test CA that signed the peer's
  // certificate.
  control_ = PeerControl(*origin, client_options());
  origin_ = *origin;
}

std::string IdentityServer::issuer(Environment environment) const {
  return origin_ + "/realms/" + std::string(realm(environment));
}

std::function<std::string(Environment)> IdentityServer::issuer_function() const {
  // Captures a copy of the origin, so the returned function does not refer back to this server
  // object.
  return [origin = origin_](Environment environment) {
    return origin + "/realms/" + std::string(realm(environment));
  };
}

std::string IdentityServer::scripted_issuer(const std::string& name) const {
  return origin_ + "/scripted/" + name;
}

net::HttpClientOptions IdentityServer::client_options() const {
  net::HttpClientOptions options;
  options.extra_ca_pem = pki_.ca_pem;
  return options;
}

void IdentityServer::set_switches(const std::string& json_object) {
  control_.post("identity server switches", "/control/switches", json_object);
}

void IdentityServer::script(const std::string& path, const std::string& json_responses) {
  // path is written as an escaped JSON string, while json_responses is spliced in raw and must
  // already be a JSON array; for path /token and [{"status":500}] the body is
  // {"path":"/token","responses":[{"status":500}]}.
  std::string body = "{\"path\":";
  json::write_string(body, path);
  body += ",\"responses\":" + json_responses + "}";
  control_.post("identity server script", "/control/script", body);
}

std::vector<LoggedRequest> IdentityServer::log() {
  std::vector<LoggedRequest> out;
  auto r = control_.call("GET", "/control/log");
  if (!r) return out;
  for (const json::Value& e : r->as_array()) {
    LoggedRequest entry;
    // A missing method or path becomes an empty string; the header and claim members stay empty
    // optionals when absent, and status stays 0 unless it is an unsigned integer.
    entry.method = text_member(e, "method").value_or("");
    entry.path = text_member(e, "path").value_or("");
    entry.dpop = text_member(e, "dpop");
    entry.dpop_nonce = text_member(e, "dpopNonce");
    entry.dpop_ath = text_member(e, "dpopAth");
    entry.authorization = text_member(e, "authorization");
    if (const json::Value* form = e.find("form")) entry.form = *form;
    if (const json::Value* status = e.find("status"); status && status->as_u64()) {
      entry.status = static_cast<int>(*status->as_u64());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Fetches the whole log again on each call; an empty suffix keeps every entry.
std::vector<LoggedRequest> IdentityServer::log_of(const std::string& suffix) {
  std::vector<LoggedRequest> out;
  for (auto& e : log()) {
    if (e.path.ends_with(suffix)) out.push_back(std::move(e));
  }
  return out;
}

// The answer and any failure are dropped, as in release().
void IdentityServer::clear_log() { (void)control_.call("POST", "/control/log/clear"); }

std::size_t IdentityServer::held() { return control_.held(); }

bool IdentityServer::wait_held(std::size_t n) { return control_.wait_held(n); }

void IdentityServer::release() { (void)control_.call("POST", "/control/release"); }

Result<std::string> IdentityServer::login(const std::string& authorize_url,
                                          const std::string& login,
                                          const std::string& claims_json) {
  // authorize_url and login are JSON-escaped, but claims_json is inserted as it is and must be a
  // JSON object.
  std::string body = "{\"authorize\":";
  json::write_string(body, authorize_url);
  body += ",\"login\":";
  json::write_string(body, login);
  body += ",\"claims\":" + claims_json + "}";
  auto r = control_.call("POST", "/control/login", body);
  if (!r) return fail(r.error().text, ErrorCode::other);
  if (auto callback = text_member(*r, "callback")) return *callback;
  // An answer without a callback string fails with that whole answer serialized into the error
  // text.
  return fail("the login stopped: " + json::write(*r), ErrorCode::other);
}

}  // namespace bv::account::testing
