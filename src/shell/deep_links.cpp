/*
 * Routes links from the desktop into the shell. LinkService turns arguments into a link only when
 * exactly one argument parses with a known scheme, keeps it as the current link, and sends the
 * listener a JSON array holding its href; on_deep_link_event parses such an array and hands each
 * URL to handle_deep_link. That function sends oauth links to their handler, posts mod links to
 * shell.views to open the page, and treats any other link as a browser sign-in return.
 */
#include "shell/deep_links.h"

#include <algorithm>
#include <utility>

#include "base/diag.h"
#include "json/value.h"
#include "shell/browser_handoff.h"
#include "shell/mod_links.h"
#include "shell/shell.h"

namespace bv::shell {
namespace {

void report(std::string_view prefix, const Error& error) { bv::diag("{}{}", prefix, error.text); }

// A missing show_main_window is turned into an unavailable error, so it is reported like a failed
// restore.
void raise_main_window(const LinkTargets& app) {
  Result<void> shown = app.show_main_window
                           ? app.show_main_window()
                           : Result<void>(fail("no main window", ErrorCode::unavailable));
  if (!shown) report("Could not restore the window: ", shown.error());
}

}  // namespace

// Only the scheme and host are checked; path and query are left to the handler.
bool is_oauth_callback(const net::Url& url) {
  return url.scheme() == kLinkScheme && url.has_host() && url.hostname() == "oauth";
}

void handle_deep_link(const LinkTargets& app, const net::Url& url) {
  // Returns before shell is dereferenced, and raises no window.
  if (is_oauth_callback(url)) {
    if (app.handle_oauth_callback) app.handle_oauth_callback(url);
    return;
  }
  Shell& shell = *app.shell;
  if (auto path = parse_mod_link(url)) {
    // app is captured by value and the path is moved in, so the posted task owns what it uses.
    auto posted = shell.views.post([app, path = std::move(*path)] { open_mod_page(app, path); });
    if (!posted) report("Could not receive the mod link: ", posted.error());
    return;
  }
  // Any link that is neither oauth nor a mod link goes to the sign-in return, which is also given
  // the window restore.
  auto posted = shell.views.post(
      [app, url] { return_from_browser_login(*app.shell, url, app.show_main_window); });
  if (!posted) report("Could not receive browser login: ", posted.error());
}

void open_mod_page(const LinkTargets& app, const std::string& path) {
  Shell& shell = *app.shell;
  std::optional<std::pair<std::string, std::string>> open_now;  // label, URL
  {
    // Taken before connection_mutex and held until the pending path is stored, so the check and
    // the store happen as one step under it.
    bv::MutexLock mod_lock(shell.mod_path_mutex);
    {
      bv::MutexLock lock(shell.connection_mutex);
      const auto& c = shell.current_connection();
      // The path is resolved against the connection URL. If either URL fails to parse, nothing
      // opens now and the path is kept as pending instead.
      if (c && c->website_opened && !is_problem_phase(c->phase)) {
        auto base = net::Url::parse(c->url);
        auto joined = base ? net::Url::parse(path, &*base) : base;
        if (joined) open_now.emplace(website_label(c->id), joined->href());
      }
    }
    if (!open_now) shell.pending_mod_path() = path;
  }
  // The view may have gone since the check; navigating a missing label does nothing.
  if (open_now) {
    // Navigation runs after both locks are released.
    if (auto went = shell.views.navigate(open_now->first, open_now->second); !went) {
      report("Could not open the mod page: ", went.error());
    }
  }
  raise_main_window(app);
}

std::optional<net::Url> LinkService::link_of(const std::vector<std::string>& args) const {
  // Exactly one argument is required, so "--dev" followed by a link gives no link.
  if (args.size() != 1) return std::nullopt;
  auto url = net::Url::parse(args.front());
  if (!url || std::find(schemes_.begin(), schemes_.end(), url->scheme()) == schemes_.end()) {
    return std::nullopt;
  }
  return std::move(*url);
}

// Overwrites any earlier link, with none when the arguments are not a single link.
void LinkService::record_start(const std::vector<std::string>& args) { current_ = link_of(args); }

// Never fails, and holds at most one link.
Result<std::vector<net::Url>> LinkService::start_links() const {
  std::vector<net::Url> links;
  if (current_) links.push_back(*current_);
  return links;
}

void LinkService::handle_args(const std::vector<std::string>& args) {
  auto link = link_of(args);
  // Without a link the current link is unchanged and nothing is sent.
  if (!link) return;
  current_ = *link;
  if (!listener_) return;
  // A one-element JSON array, the shape on_deep_link_event expects.
  std::string payload = "[";
  json::write_string(payload, link->href());
  payload += "]";
  listener_(payload);
}

void on_deep_link_event(const LinkTargets& app, std::string_view payload) {
  auto value = json::parse(payload);
  // All or nothing: a non-string or unparsable item drops the whole payload before any link is
  // handled.
  if (!value || !value->is_array()) return;
  std::vector<net::Url> urls;
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return;
    auto url = net::Url::parse(item.as_string());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) handle_deep_link(app, url);
}

void on_second_instance(const LinkTargets& app, LinkService& links,
                        const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  links.handle_args(args);
  // The window is raised even when the arguments held no link.
  raise_main_window(app);
}

}  // namespace bv::shell
