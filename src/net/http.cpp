#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/ascii.h"
#include "base/thread_annotations.h"
#include "net/http_policy.h"
#include "net/tls.h"

namespace bv::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header name is an HTTP token; a value may hold no line break or NUL, so request headers can
// never smuggle in further headers.
bool valid_header(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::size_t received = 0;
  bool over_cap = false;
  bool sink_stopped = false;
  // The blank line that ends the last response's head has arrived.
  bool head_complete = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (n > t.request->max_body_bytes - t.received) {
    t.over_cap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t.received += n;
  if (t.request->body_sink) {
    if (!t.request->body_sink(std::string_view(data, n))) {
      t.sink_stopped = true;
      return 0;
    }
  } else {
    t.response.body.append(data, n);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const HeadLine line = read_head_line(std::string_view(data, n));
  if (line.kind == HeadLine::Kind::status) {
    // A new response: keep only the last one's headers.
    t.response.headers.clear();
    t.head_complete = false;
  } else if (line.kind == HeadLine::Kind::field) {
    t.response.headers.add(std::string(line.name), std::string(line.value));
  } else if (trim(std::string_view(data, n)).empty()) {
    t.head_complete = true;
  }
  return n;
}

// What callers may act on; the text stays libcurl's.
ErrorCode code_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return ErrorCode::refused;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorCode::invalid_input;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorCode::unavailable;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ErrorCode::io;
    default:
      return ErrorCode::other;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// ---- HttpHeaders ----

void HttpHeaders::add(std::string name, std::string value) {
  entries_.push_back(HttpHeader{std::move(name), std::move(value)});
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : entries_) {
    if (ascii_equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_) {
    if (ascii_equal_ignoring_case(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// ---- HttpRequest ----

void HttpRequest::set_form(std::string encoded) {
  body = std::move(encoded);
  content_type = "application/x-www-form-urlencoded";
}

void HttpRequest::set_form(const FormPairs& pairs) { set_form(form_urlencoded_serialize(pairs)); }

void HttpRequest::set_json(std::string json) {
  body = std::move(json);
  content_type = "application/json";
}

// ---- HttpClient ----

struct HttpClient::Impl {
  HttpClientOptions options;
  // With a test CA: the system roots followed by it, handed to libcurl as one in-memory bundle.
  std::string ca_blob;
  std::string ca_error;

  bv::Mutex pool_mutex;
  // Idle easy handles; reusing one keeps its connections alive for the next request.
  std::vector<CURL*> pool GUARDED_BY(pool_mutex);

  ~Impl() {
    MutexLock lock(pool_mutex);
    for (CURL* h : pool) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      MutexLock lock(pool_mutex);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    MutexLock lock(pool_mutex);
    if (pool.size() < 8) {
      pool.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
};

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  curl_init_once();
  impl_->options = std::move(options);
  if (!impl_->options.extra_ca_pem.empty()) {
    auto bundle = ca_bundle_with(impl_->options.extra_ca_pem);
    if (bundle) {
      impl_->ca_blob = std::move(*bundle);
    } else {
      impl_->ca_error = bundle.error().text;
    }
  }
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  return send(request);
}

namespace {

// The method, headers and content type must be sendable as they stand.
Result<void> check_request(const HttpRequest& request) {
  if (request.method.empty() || !valid_header(HttpHeader{request.method, ""}))
    return fail("invalid request method", ErrorCode::invalid_input);
  for (const auto& h : request.headers.entries()) {
    if (!valid_header(h)) return fail("invalid request header " + h.name, ErrorCode::invalid_input);
  }
  if (!request.content_type.empty() && !valid_header(HttpHeader{"c", request.content_type})) {
    return fail("invalid request content type", ErrorCode::invalid_input);
  }
  return {};
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines in libcurl's spelling, its content type unless a header names one.
Result<HeaderList> header_list(const HttpRequest& request) {
  HeaderList headers;
  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool has_content_type = false;
  for (const auto& hd : request.headers.entries()) {
    if (ascii_equal_ignoring_case(hd.name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) {
      return fail("out of memory", ErrorCode::other);
    }
  }
  if (!has_content_type && !request.content_type.empty()) {
    if (!append("Content-Type: " + request.content_type))
      return fail("out of memory", ErrorCode::other);
  }
  // Send the body at once rather than waiting up to a second for a 100 Continue.
  if (!append("Expect:")) return fail("out of memory", ErrorCode::other);
  return headers;
}

// Time limits, redirects, encodings and the body size cap.
void set_limits(CURL* h, const HttpRequest& request) {
  if (request.https_redirects_only) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.max_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, *request.max_redirects)));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Every encoding libcurl can decode; the size cap counts the decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Refuse early when the server announces a body over the cap.
  const curl_off_t max_file = static_cast<curl_off_t>(std::min<std::uint64_t>(
      request.max_body_bytes, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_file);
}

// The method, and the body for any method that has one.
void set_method_and_body(CURL* h, const HttpRequest& request) {
  const std::string& m = request.method;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (request.body || m == "POST") {
    const std::string* body = request.body ? &*request.body : nullptr;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (m == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

// Whether the transfer stopped at the body cap, found while receiving or announced beforehand.
bool stopped_at_cap(CURLcode rc, const Transfer& t) {
  return t.over_cap || rc == CURLE_FILESIZE_EXCEEDED;
}

// Whether the transfer stopped at a body that cannot be read: over the cap, or not in the
// encoding its Content-Encoding names. An encoding refused while the head was still coming in (too
// many of them) leaves the head incomplete, which is no response to judge.
bool stopped_at_unreadable_body(CURLcode rc, const Transfer& t) {
  return stopped_at_cap(rc, t) || (rc == CURLE_BAD_CONTENT_ENCODING && t.head_complete);
}

// The error a finished transfer ends in, if any.
Result<void> outcome_of(CURLcode rc, const Transfer& t, std::string_view errbuf) {
  if (stopped_at_cap(rc, t)) {
    return fail("response body exceeds " + std::to_string(t.request->max_body_bytes) + " bytes",
                ErrorCode::refused);
  }
  if (t.sink_stopped) return fail("the download was stopped", ErrorCode::cancelled);
  switch (rc) {
    case CURLE_OK:
      return {};
    case CURLE_OPERATION_TIMEDOUT:
      return fail("request timed out", ErrorCode::timed_out);
    case CURLE_TOO_MANY_REDIRECTS:
      return fail("too many redirects", ErrorCode::refused);
    default: {
      std::string text = curl_easy_strerror(rc);
      std::string_view detail = trim(errbuf);
      if (!detail.empty() && detail.find(text) == std::string_view::npos) {
        text += ": ";
        text += detail;
      }
      return fail(std::move(text), code_of(rc));
    }
  }
}

}  // namespace

HeadLine read_head_line(std::string_view line) {
  if (line.starts_with("HTTP/")) return {HeadLine::Kind::status, {}, {}};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {HeadLine::Kind::field, trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (!impl_->ca_error.empty()) return fail(impl_->ca_error, ErrorCode::other);
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  auto headers = header_list(request);
  if (!headers) return std::unexpected(headers.error());

  CURL* h = impl_->take();
  if (!h) return fail("could not start the request", ErrorCode::other);
  struct Return {
    Impl& impl;
    CURL* h;
    ~Return() { impl.give_back(h); }
  } return_handle{*impl_, h};

  Transfer t;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (auto policy = apply_http_policy(h, request.url, impl_->ca_blob); !policy) {
    return std::unexpected(policy.error());
  }
  set_limits(h, request);
  if (!request.headers.contains("user-agent") && !impl_->options.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  set_method_and_body(h, request);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  // The blob and the header list belong to this call only.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (request.unreadable_body_as_response && stopped_at_unreadable_body(rc, t)) {
    // The head arrived whole before the body's first byte: status and headers are the server's.
    // What came of the body is dropped, so a cut-off part is never taken for all of it.
    t.response.body.clear();
    t.response.body_unreadable = true;
  } else if (auto outcome = outcome_of(rc, t, errbuf); !outcome) {
    return std::unexpected(outcome.error());
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.response.url = url;
  return std::move(t.response);
}

}  // namespace bv::net
