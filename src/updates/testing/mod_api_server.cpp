/*
 * Drives a Node mod-API test server through its control endpoints. The constructor starts the
 * script with the identity server's certificates and origin, reads the server's origin from its
 * first output line, and points a control client at it. Every later call posts to or reads from a
 * /control/ path on that origin. If any step of construction fails, the constructor returns early
 * and origin_ stays empty.
 */
#include "updates/testing/mod_api_server.h"

namespace bv::updates::testing {

namespace {

using account::testing::text_member;

// Produces an escaped JSON string literal, so ids and URLs containing quotes or backslashes stay
// valid in the bodies built below.
std::string quoted(const std::string& text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

}  // namespace

ModApiServer::ModApiServer(const account::testing::IdentityServer& identity) {
  // An identity server that did not start has no PKI to pass on, so nothing is launched.
  if (!identity.ok()) return;
  const auto& pki = identity.pki();
  peer_ = std::make_unique<net::testing::NodePeer>(
      "mod-api.mjs",
      std::vector<std::string>{"--cert", pki.server_cert.string(), "--key", pki.server_key.string(),
                               "--ca", pki.ca_cert.string(), "--identity", identity.origin()});
  // The script's first output line is a JSON object whose origin member gives the address used for
  // both control and API requests.
  auto info = json::parse(peer_->first_line());
  if (!info) return;
  auto origin = text_member(*info, "origin");
  if (!origin) return;
  control_ = account::testing::PeerControl(*origin, identity.client_options());
  // Set last, so origin_ is non-empty only when the control client was also set up.
  origin_ = *origin;
}

net::Url ModApiServer::base() const { return net::Url::parse(origin_ + "/").value(); }

void ModApiServer::set_release(const std::string& mod_id, const std::string& release_id,
                               const std::string& manifest_json, const std::string& download_url,
                               const std::optional<std::string>& file_id, bool ticket_array) {
  // manifest_json is inserted raw, not quoted, so it must already be valid JSON. ticketArray is
  // always sent, while fileId is sent only when given.
  std::string body = "{\"modId\":" + quoted(mod_id) + ",\"releaseId\":" + quoted(release_id) +
                     ",\"manifest\":" + manifest_json + ",\"downloadUrl\":" + quoted(download_url) +
                     ",\"ticketArray\":" + (ticket_array ? "true" : "false");
  if (file_id) body += ",\"fileId\":" + quoted(*file_id);
  body += "}";
  control_.post("mod API release", "/control/release", body);
}

void ModApiServer::set_latest(const std::string& json_answer) {
  // json_answer is embedded raw as the answer member, so it must already be valid JSON.
  control_.post("mod API latest", "/control/latest", "{\"answer\":" + json_answer + "}");
}

void ModApiServer::script(const std::string& path, const std::string& json_responses) {
  const std::string body = "{\"path\":" + quoted(path) + ",\"responses\":" + json_responses + "}";
  control_.post("mod API script", "/control/script", body);
}

std::vector<ApiRequest> ModApiServer::log() {
  std::vector<ApiRequest> out;
  auto r = control_.call("GET", "/control/log");
  // A failed control call gives an empty log rather than an error.
  if (!r) return out;
  for (const json::Value& e : r->as_array()) {
    ApiRequest entry;
    // Missing text members become empty strings, while authorization and rejected stay optional so
    // that their absence can be told apart.
    entry.method = text_member(e, "method").value_or("");
    entry.path = text_member(e, "path").value_or("");
    entry.query = text_member(e, "query").value_or("");
    if (const json::Value* segments = e.find("segments")) {
      for (const json::Value& s : segments->as_array()) entry.segments.push_back(s.as_string());
    }
    entry.authorization = text_member(e, "authorization");
    if (const json::Value* proof = e.find("proof")) entry.proof = *proof;
    entry.body = text_member(e, "body").value_or("");
    // status is set only when the member is present and reads as an unsigned number.
    if (const json::Value* status = e.find("status"); status && status->as_u64()) {
      entry.status = static_cast<int>(*status->as_u64());
    }
    entry.rejected = text_member(e, "rejected");
    out.push_back(std::move(entry));
  }
  return out;
}

// The result is discarded, so a failed clear goes unreported.
void ModApiServer::clear_log() { (void)control_.call("POST", "/control/log/clear"); }

std::size_t ModApiServer::held() { return control_.held(); }

bool ModApiServer::wait_held(std::size_t n) { return control_.wait_held(n); }

void ModApiServer::release_held() { (void)control_.call("POST", "/control/release-held"); }

}  // namespace bv::updates::testing
