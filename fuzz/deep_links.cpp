// Links of the program's scheme on any bytes, as a start argument, and the return of the
// website's browser sign-in. The first line is the link; the second, when it parses, stands for
// the website's authorization request. A start carries a link only of the program's scheme; a
// return is taken only for the pending hand-off (its state, its issuer) and then leads back to the
// website's own callback on its own origin; a rewritten request goes only to the sign-in server.
#include "shell/deep_links.h"
#include "account/account.h"
#include "account/sign_in.h"
#include "fuzz_check.h"
#include "net/form_urlencoded.h"
#include "shell/browser_login.h"

using bv::fuzz::check;
namespace shell = bv::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = bv::fuzz::split(bv::fuzz::as_text(data, size), 2);
  const std::string link_text(parts[0]);
  const auto now = bv::runtime::TimePoint{} + std::chrono::hours(1);
  const auto environment = bv::account::Environment::production;

  const shell::LinkService service({std::string(shell::kLinkScheme)});
  auto link = service.link_of({link_text});
  if (link)
    check(link->scheme() == shell::kLinkScheme, "a start link of another scheme", link_text);

  if (auto url = bv::net::Url::parse(link_text)) {
    (void)shell::is_oauth_callback(*url);
    static const auto site =
        *bv::net::Url::parse("https://brivanovesk.com/api/auth/callback/keycloak");
    const shell::PendingBrowserLogin pending{site, "state-1", bv::account::issuer_url(environment),
                                             now};
    if (auto back = shell::check_login_callback(pending, *url, now + std::chrono::seconds(5))) {
      check(bv::net::same_origin(back->origin(), site.origin()) && back->path() == site.path(),
            "a return that leads elsewhere", back->href());
      check(bv::net::query_value(*back, "state") == "state-1" &&
                bv::net::query_value(*url, "state") == "state-1",
            "a return for another hand-off", link_text);
    }
    const bv::account::PendingSignIn attempt{"state-1", "nonce-1", "verifier", now, environment};
    if (bv::account::matches_callback(attempt, *url, bv::account::issuer_url(environment),
                                      now + std::chrono::seconds(5))) {
      check(shell::is_oauth_callback(*url) && bv::net::query_value(*url, "state") == "state-1",
            "a sign-in callback for another attempt", link_text);
    }
    if (auto request = bv::net::Url::parse(parts[1])) {
      static const auto site_url = *bv::net::Url::parse("https://brivanovesk.com/");
      if (auto rewritten = shell::rewrite_login_request(*request, site_url, environment, now)) {
        check(shell::is_sign_in_authorize_url(rewritten->request, environment),
              "a rewritten request that leaves the sign-in server", rewritten->request.href());
        check(
            bv::net::same_origin(rewritten->pending.site_redirect_uri.origin(), site_url.origin()),
            "a hand-off that returns to another site", request->href());
      }
    }
  }
  return 0;
}
