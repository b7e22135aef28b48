#pragma once
// The program's HTTP client (libcurl, blocking; tasks call it from worker threads).
//
// Every request follows the program's HTTP policy (net/http_policy.h): the desktop's proxies,
// TLS 1.2 or later verified against the system's public roots, only http and https. The trust can
// only be widened by HttpClientOptions::extra_ca_pem, which test code sets; nothing in the
// environment (CURL_CA_BUNDLE, SSL_CERT_FILE, SSL_CERT_DIR) changes it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/form_urlencoded.h"

namespace bv::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Headers in the order received; names compare case-insensitively; repeated names are kept.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first value of `name`, if any.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  [[nodiscard]] const std::vector<HttpHeader>& entries() const { return entries_; }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<HttpHeader> entries_;
};

inline constexpr std::size_t kDefaultMaxBodyBytes = 16u * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", or any other method name
  std::string url;             // an absolute http or https URL, already serialised
  HttpHeaders headers;
  // The request body, sent with `content_type` (when not empty) as Content-Type.
  std::optional<std::string> body;
  std::string content_type;

  // The whole exchange, from connecting to the last body byte.
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // nullopt: redirects are not followed (a 3xx is returned as the response).
  // n: follow up to n redirects; one more fails with "too many redirects".
  std::optional<int> max_redirects;
  // Redirects may lead to https URLs only (a redirect to http fails the request).
  bool https_redirects_only = false;
  // The response body (after any content decoding) may not exceed this; a larger one aborts the
  // transfer with "response body exceeds <n> bytes".
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // For callers that the status alone can answer (a refusal whose body does not matter): a body
  // that cannot be read, being over the cap or not decodable by its Content-Encoding, is then no
  // failure. The transfer still stops there and nothing of the body is kept; the response comes
  // back with its status and headers, an empty body and HttpResponse::body_unreadable set.
  bool unreadable_body_as_response = false;
  // When set, body bytes go here instead of HttpResponse::body (large downloads); returning false
  // aborts the transfer with "the download was stopped". The size cap still applies.
  std::function<bool(std::string_view)> body_sink;

  // Sets an application/x-www-form-urlencoded body from an already-encoded string.
  void set_form(std::string encoded);
  // Sets an application/x-www-form-urlencoded body from name/value pairs.
  void set_form(const FormPairs& pairs);
  // Sets a JSON body ("application/json").
  void set_json(std::string json);
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response (after redirects)
  std::string body;     // empty when HttpRequest::body_sink was set
  std::string url;      // the final URL, after redirects
  // The body went over HttpRequest::max_body_bytes, or could not be decoded, and was dropped
  // (unreadable_body_as_response only): it cannot be read, which is not the same as an empty one.
  bool body_unreadable = false;
};

struct HttpClientOptions {
  // PEM certificates trusted in addition to the system roots. For tests only: the program itself
  // never sets this.
  std::string extra_ca_pem;
  // Sent as User-Agent unless the request sets one.
  std::string user_agent = "BrivanoVesk";
};

// One line of a response head as the transfer hands it over (line break included): the status
// line of a new response (after a redirect or a 100 Continue), a field split at its first ":"
// with blanks trimmed from name and value, or anything else (the blank line, an obs-fold piece).
struct HeadLine {
  enum class Kind { status, field, other };
  Kind kind = Kind::other;
  std::string_view name;
  std::string_view value;
};
[[nodiscard]] HeadLine read_head_line(std::string_view line);

class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the whole response. Errors: "request timed out" (code
  // timed_out), "too many redirects", "response body exceeds <n> bytes" (refused; unless
  // unreadable_body_as_response, as libcurl's text for a body it cannot decode), "the download
  // was stopped" (cancelled), an invalid method or header (invalid_input), otherwise libcurl's
  // text for the failure (e.g. "Couldn't connect to server", code refused), followed by its
  // detail when there is one.
  // Thread-safe: any number of threads may send through one client.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;

  [[nodiscard]] Result<HttpResponse> get(std::string url) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bv::net
