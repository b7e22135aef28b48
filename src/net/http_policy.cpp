#include "net/http_policy.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/glib_ptr.h"
#include "net/tls.h"

namespace bv::net {

namespace {

// The proxy kinds libcurl speaks. GIO lists proxies in order of preference; the first one libcurl
// can use is taken. "direct://" means no proxy.
bool curl_speaks(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://"}) {
    if (uri.starts_with(scheme)) return true;
  }
  return false;
}

bool is_http_url(std::string_view url) {
  return ascii_starts_with_ignoring_case(url, "http://") ||
         ascii_starts_with_ignoring_case(url, "https://");
}

}  // namespace

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> proxy_for(std::string_view url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
  GErrorPtr error;
  GStrvPtr proxies(
      g_proxy_resolver_lookup(resolver, std::string(url).c_str(), nullptr, out(error)));
  if (!proxies) {
    return fail(std::string("could not find the proxy for the request: ") +
                    (error ? error->message : "no answer"),
                ErrorCode::unavailable);
  }
  for (gchar** p = proxies.get(); *p; ++p) {
    std::string_view uri(*p);
    if (uri == "direct://") return std::string();
    if (curl_speaks(uri)) return std::string(uri);
  }
  return fail("could not find the proxy for the request: no usable proxy is configured",
              ErrorCode::unavailable);
}

Result<void> apply_http_policy(CURL* h, std::string_view url, const std::string& ca_bundle) {
  // A URL of any other scheme is refused by libcurl below, with its own error; it needs no proxy.
  Result<std::string> proxy = std::string();
  if (is_http_url(url)) proxy = proxy_for(url);
  if (!proxy) return std::unexpected(proxy.error());

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // The resolver has already applied the desktop's exceptions; an empty no-proxy list keeps
  // libcurl from applying the environment's once more, and an empty proxy keeps it from
  // reading proxy variables itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  // Trust: always verify peer and host name. The roots are set explicitly so that nothing from
  // the environment or a compiled-in default directory takes part. The same holds for an HTTPS
  // proxy; through any proxy, TLS to the server runs end to end in a tunnel.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  for (CURLoption verify_peer : {CURLOPT_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYPEER}) {
    curl_easy_setopt(h, verify_peer, 1L);
  }
  for (CURLoption verify_host : {CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYHOST}) {
    curl_easy_setopt(h, verify_host, 2L);
  }
  for (CURLoption capath : {CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
    curl_easy_setopt(h, capath, nullptr);
  }
  for (CURLoption cainfo : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO}) {
    curl_easy_setopt(h, cainfo, system_ca_bundle_path());
  }
  if (!ca_bundle.empty()) {
    // NOCOPY: the caller keeps the bundle alive, and libcurl reads it at each connection.
    curl_blob blob{const_cast<char*>(ca_bundle.data()), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  return {};
}

}  // namespace bv::net
