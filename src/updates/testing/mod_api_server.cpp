#include "updates/testing/mod_api_server.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace bv::updates::testing {

namespace {

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::string quoted(const std::string& text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

}  // namespace

ModApiServer::ModApiServer(const account::testing::IdentityServer& identity) {
  if (!identity.ok()) return;
  const auto& pki = identity.pki();
  peer_ = std::make_unique<net::testing::NodePeer>(
      "mod-api.mjs",
      std::vector<std::string>{"--cert", pki.server_cert.string(), "--key",
                               pki.server_key.string(), "--ca", pki.ca_cert.string(),
                               "--identity", identity.origin()});
  auto info = json::parse(peer_->first_line());
  if (!info) return;
  auto origin = text_member(*info, "origin");
  if (!origin) return;
  http_ = std::make_unique<net::HttpClient>(identity.client_options());
  origin_ = *origin;
}

net::Url ModApiServer::base() const { return net::Url::parse(origin_ + "/").value(); }

Result<json::Value> ModApiServer::control(const std::string& method, const std::string& path,
                                          const std::string& body) {
  if (!http_) return fail("the mod API stand-in did not start");
  net::HttpRequest request;
  request.method = method;
  request.url = origin_ + path;
  if (method == "POST") request.set_json(body.empty() ? "{}" : body);
  auto response = http_->send(request);
  if (!response) return fail(response.error().text);
  if (response->status != 200) {
    return fail("control " + path + " answered " + std::to_string(response->status));
  }
  return json::parse(response->body);
}

void ModApiServer::set_release(const std::string& mod_id, const std::string& release_id,
                               const std::string& manifest_json, const std::string& download_url,
                               const std::optional<std::string>& file_id, bool ticket_array) {
  std::string body = "{\"modId\":" + quoted(mod_id) + ",\"releaseId\":" + quoted(release_id) +
                     ",\"manifest\":" + manifest_json + ",\"downloadUrl\":" +
                     quoted(download_url) + ",\"ticketArray\":" +
                     (ticket_array ? "true" : "false");
  if (file_id) body += ",\"fileId\":" + quoted(*file_id);
  body += "}";
  if (auto r = control("POST", "/control/release", body); !r) {
    std::fprintf(stderr, "mod API release: %s\n", r.error().text.c_str());
  }
}

void ModApiServer::set_latest(const std::string& json_answer) {
  if (auto r = control("POST", "/control/latest", "{\"answer\":" + json_answer + "}"); !r) {
    std::fprintf(stderr, "mod API latest: %s\n", r.error().text.c_str());
  }
}

void ModApiServer::script(const std::string& path, const std::string& json_responses) {
  const std::string body = "{\"path\":" + quoted(path) + ",\"responses\":" + json_responses + "}";
  if (auto r = control("POST", "/control/script", body); !r) {
    std::fprintf(stderr, "mod API script: %s\n", r.error().text.c_str());
  }
}

std::vector<ApiRequest> ModApiServer::log() {
  std::vector<ApiRequest> out;
  auto r = control("GET", "/control/log");
  if (!r) return out;
  for (const json::Value& e : r->as_array()) {
    ApiRequest entry;
    entry.method = text_member(e, "method").value_or("");
    entry.path = text_member(e, "path").value_or("");
    entry.query = text_member(e, "query").value_or("");
    if (const json::Value* segments = e.find("segments")) {
      for (const json::Value& s : segments->as_array()) entry.segments.push_back(s.as_string());
    }
    entry.authorization = text_member(e, "authorization");
    if (const json::Value* proof = e.find("proof")) entry.proof = *proof;
    entry.body = text_member(e, "body").value_or("");
    if (const json::Value* status = e.find("status"); status && status->as_u64()) {
      entry.status = static_cast<int>(*status->as_u64());
    }
    entry.rejected = text_member(e, "rejected");
    out.push_back(std::move(entry));
  }
  return out;
}

void ModApiServer::clear_log() { (void)control("POST", "/control/log/clear"); }

std::size_t ModApiServer::held() {
  auto r = control("GET", "/control/held");
  if (!r) return 0;
  const json::Value* n = r->find("held");
  return n && n->as_u64() ? static_cast<std::size_t>(*n->as_u64()) : 0;
}

bool ModApiServer::wait_held(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (held() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ModApiServer::release_held() { (void)control("POST", "/control/release-held"); }

}  // namespace bv::updates::testing
