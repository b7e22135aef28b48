/*
 * Serves the program's own scheme in a WebKit context. register_own_scheme gives WebKit a heap
 * SchemeData (liveness flag, asset provider, policy), which WebKit deletes with its destroy
 * callback, and marks the scheme secure. on_own_scheme answers each request from that data. Only
 * GET requests reach the provider; any other method, a missing provider or an unknown path gets a
 * plain-text 404. Each response carries its own copy of the body, its type, the policy when one is
 * set, and nosniff.
 */
#include "platform/linux/gtk/own_scheme.h"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/linux/gtk/gobject_ptr.h"

namespace bv::platform::gtk {
namespace {

struct SchemeData {
  std::shared_ptr<std::atomic<bool>> alive;
  AssetProvider assets;
  std::string csp;
};

void on_own_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeData*>(data);
  // Checked before anything else, since the context may outlive the shell and its assets.
  if (!scheme->alive->load()) {
    GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the program is closing"));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Both an empty path and "/" become "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<OwnAsset> asset;
  if (method && std::string_view(method) == "GET" && scheme->assets) {
    asset = scheme->assets(path);
  }
  int status = asset ? 200 : 404;
  if (!asset) asset = OwnAsset{"not found", "text/plain; charset=utf-8"};
  gsize size = asset->body.size();
  // The body is copied, so the stream owns and frees its bytes after the handler returns and
  // `asset` is gone.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      g_memdup2(asset->body.data(), size), static_cast<gssize>(size), g_free));
  GObjectPtr<WebKitURISchemeResponse> owned(webkit_uri_scheme_response_new(stream.get(), size));
  WebKitURISchemeResponse* response = owned.get();
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // The bare MIME type here; the whole Content-Type (with its charset) goes into the headers,
  // which replace the response's type once set: without it there a stylesheet has no type
  // and, under nosniff, is dropped (the page showed unstyled).
  const std::string mime = asset->mime.substr(0, asset->mime.find(';'));
  // For example, "text/css; charset=utf-8" gives "text/css"; a type with no ';' stays whole
  // because find returns npos.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!scheme->csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", scheme->csp.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_own_scheme(WebKitWebContext* context, std::shared_ptr<std::atomic<bool>> alive,
                         AssetProvider assets, std::string csp) {
  webkit_web_context_register_uri_scheme(
      context, std::string(kOwnScheme).c_str(), &on_own_scheme,
      new SchemeData{std::move(alive), std::move(assets), std::move(csp)},
      [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Only the scheme is marked secure here; the policy goes with each response.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kOwnScheme).c_str());
}

}  // namespace bv::platform::gtk
