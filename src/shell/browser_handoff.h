#pragma once
// The website's browser sign-in hand-off, with the connection state: the website's request to
// open the identity server's authorization page is taken out of the website web view and opened
// in the default browser with the program's own return address; the browser's answer comes back
// as a link and is forwarded, once, to the website's callback page in the website web view.
//
// Neither operation writes a URL to a log: requests and answers carry the state and the code.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/url.h"
#include "shell/environment.h"

namespace bv::shell {

class Shell;

inline constexpr std::string_view kBrowserOpenFailedText =
    "Could not open the default browser. Try signing in again.";
inline constexpr std::string_view kReturnFailedPrefix = "Could not return from browser login: ";

using OpenInBrowser = std::function<Result<void>(const std::string& url)>;

// Main thread (the website web view's navigation and new-window handlers). True exactly when the
// URL is the sign-in request of `environment`; the caller then refuses the navigation or window.
// A request of a web view of an older connection is refused and forgotten.
[[nodiscard]] bool intercept_browser_login(Shell& shell, std::uint64_t id, Environment environment,
                                           const net::Url& url,
                                           const OpenInBrowser& open_in_browser);

// Main thread: a link that is neither the program's own sign-in callback nor a mod link. With a
// pending hand-off and a valid answer, the website web view loads its callback page and the main
// window is raised; an invalid answer leaves the hand-off pending.
void return_from_browser_login(Shell& shell, const net::Url& callback,
                               const std::function<Result<void>()>& show_main_window);

}  // namespace bv::shell
