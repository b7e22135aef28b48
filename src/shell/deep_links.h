#pragma once
// Links of the program's own scheme, however they arrive: as the only argument of the program's
// start, of a later start in the same session (handed over to the running program), or from the
// link service's event. Every link is sorted into the program's own sign-in callback (the
// account's), a mod link (opens that mod's page in the website web view) or anything else (the
// return of the website's browser sign-in, which accepts only its own callback).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/url.h"

namespace bv::shell {

class Shell;

inline constexpr std::string_view kLinkScheme = "brivano-vesk";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// What link handling reaches of the running program.
struct LinkTargets {
  Shell* shell = nullptr;
  // Shows, restores and focuses the main window; main thread only.
  std::function<Result<void>()> show_main_window;
  // The account's completion of the program's own sign-in: starts a task and returns at once.
  std::function<void(const net::Url&)> handle_oauth_callback;
};

// Scheme "brivano-vesk" and host exactly "oauth"; nothing else is looked at.
[[nodiscard]] bool is_oauth_callback(const net::Url& url);

// Sorts and dispatches one link; any thread. The mod page and the browser-login return are always
// posted to the main thread, also when called there. Never fails: a failed post is one line on the
// standard error stream.
void handle_deep_link(const LinkTargets& app, const net::Url& url);

// Main thread: navigates the website web view to the mod page when the website is open, else keeps
// the path for the website's first load; raises the main window either way.
void open_mod_page(const LinkTargets& app, const std::string& path);

// The link service: records the link that a start carries and announces later ones. A start
// carries a link only when its one and only argument (the program path not counted) parses as a
// URL of one of the schemes.
class LinkService {
 public:
  explicit LinkService(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  [[nodiscard]] std::optional<net::Url> link_of(const std::vector<std::string>& args) const;

  // The program's own start (arguments without the program path).
  void record_start(const std::vector<std::string>& args);
  [[nodiscard]] Result<std::vector<net::Url>> start_links() const;

  // Subscribes to the new-link event; its payload is a JSON array of URL strings.
  void listen(std::function<void(std::string_view payload)> listener) {
    listener_ = std::move(listener);
  }
  // A later start's arguments: a link is recorded as the current one and announced.
  void handle_args(const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  std::optional<net::Url> current_;
  std::function<void(std::string_view)> listener_;
};

// The new-link event's subscriber: an unreadable payload is ignored without a message.
void on_deep_link_event(const LinkTargets& app, std::string_view payload);

// A later start of the program, on the main thread: its link (if it carries one) reaches
// handle_deep_link through the link service, then the main window is raised. Nothing else of
// the arguments has an effect ("--dev" neither); the working folder is not used.
void on_second_instance(const LinkTargets& app, LinkService& links,
                        const std::vector<std::string>& args, const std::string& cwd);

}  // namespace bv::shell
