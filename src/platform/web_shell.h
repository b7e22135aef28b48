#pragma once
// The web-view application shell: windows, child web views, the program's own pages and the
// invoke bridge from page script to native commands. The shell's logic talks only to this
// interface; each operating system has one implementation (linux/gtk/ on Linux).
//
// Threads: every method must be called on the main thread, and every handler is called there.
// Other threads reach the shell through the program's one main-thread queue (runtime::MainQueue),
// so that everything they post runs in the order posted. Implementations check the calling
// thread in debug and sanitizer builds (ThreadCheckedWebShell).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bv::platform {

// The scheme and origin of the program's own pages. Only web views of the own-pages context can
// load this scheme; website web views cannot, so no remote page can frame or fetch them.
inline constexpr std::string_view kOwnScheme = "brivano-app";
inline constexpr std::string_view kOwnOrigin = "brivano-app://localhost";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// One file of the program's own pages, decompressed.
struct OwnAsset {
  std::string body;
  std::string mime;
};
// Looks up an own page by its path ("/index.html"); nullopt gives 404.
using AssetProvider = std::function<std::optional<OwnAsset>(std::string_view path)>;

// A top-level window whose content is one web view of the own pages, with the same label.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // path below the own origin, e.g. "/index.html"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;
  bool visible = true;
  bool centered = false;
  bool prefer_dark = false;
  std::optional<Rgba> background;
  // The window's first child view is made when the window is first shown (its web process
  // starting while the window's page loads) and taken by the first create_child_view for it.
  bool prepare_child_view = false;
};

// A web view of the website context laid over the whole content of its parent window. It
// follows the window's size and starts hidden.
struct ChildViewSpec {
  std::string label;
  std::string parent = "main";
  std::string url = "about:blank";
  Rgba background;
};

enum class PageLoad { Started, Finished };

// The outcome of one main-frame navigation. `cancelled` covers a navigation refused (by the
// navigation handler or the engine's own rules), one replaced by another,
// stopped by the page, or turned into a download. `http_status` is 0 when no response arrived.
struct NavigationOutcome {
  bool success = false;
  bool cancelled = false;
  int http_status = 0;
  std::string error;
  // The address that the view shows once the navigation ended, and for a navigation that failed
  // or was refused the address that failed (a redirect's target when the redirect was refused).
  std::string uri;
  std::string failing_uri;
  // The engine would not load the address that the navigation was sent to (a server redirect to
  // a scheme it does not load); `failing_uri` may then be the address before the redirect.
  bool address_refused = false;
};

struct ChildViewHandlers {
  // Asked for every navigation of any frame of the view; true allows it.
  std::function<bool(const std::string& url)> navigation;
  // A request of the page to open a new window; the view never opens one itself. `gesture`
  // names the user's input (a pointer press or a key press in the view) that the request came
  // from, one number per input; 0 when the engine saw no user gesture behind it.
  std::function<void(const std::string& url, std::uint64_t gesture)> new_window;
  // Main-frame page loads only.
  std::function<void(PageLoad, const std::string& url)> page_load;
  // Main-frame navigations only, once each.
  std::function<void(const NavigationOutcome&)> navigation_completed;
  // The web process that showed the view ended; the view stays blank until it is navigated
  // again. `reason` is a short English phrase ("crashed").
  std::function<void(const std::string& reason)> process_ended;
};

// The longest command name and argument text (in UTF-8 bytes) that the bridge takes from a page.
// Longer ones are judged by their length alone and never copied whole.
inline constexpr std::size_t kMaxCommandName = 256;
inline constexpr std::size_t kMaxCommandArguments = 64 * 1024;

// One call of page script through the bridge. `label` and `origin` are established by the
// shell itself: the web view that carries the calling frame, and that frame's own origin
// ("null" when it has none). Nothing the page says can change them.
struct Invocation {
  // A name longer than kMaxCommandName arrives as its first bytes and "…" (kMaxCommandName bytes
  // in all), which no command has.
  std::string command;
  std::string payload;  // JSON text of the argument object ("{}" when omitted)
  bool bytes_payload = false;
  std::string label;
  std::string origin;
  // The arguments were longer than kMaxCommandArguments: `payload` is empty and they are refused.
  bool arguments_too_long = false;
};

// Settles the page's promise: a JSON text resolves it, an error text rejects it. May be called
// from any thread, at most once; dropping it unanswered rejects the promise.
using Reply = std::function<void(Result<std::string>)>;
using InvokeHandler = std::function<void(Invocation, Reply)>;

class WebShell {
 public:
  virtual ~WebShell() = default;

  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual Result<void> create_child_view(const ChildViewSpec& spec, ChildViewHandlers handlers) = 0;
  virtual bool has_view(std::string_view label) const = 0;
  // The window that holds a web view ("main" for website views); empty when unknown.
  virtual std::string window_of(std::string_view label) const = 0;
  virtual Result<void> navigate(std::string_view label, const std::string& url) = 0;
  // Loads the current page of a web view again.
  virtual Result<void> reload(std::string_view label) = 0;
  virtual Result<void> set_view_visible(std::string_view label, bool visible) = 0;
  // Closes a window (and its views) or a child view.
  virtual Result<void> close(std::string_view label) = 0;

  // Window operations, by window label.
  virtual Result<void> show_window(std::string_view window) = 0;
  virtual Result<void> hide_window(std::string_view window) = 0;
  virtual Result<void> unminimize_window(std::string_view window) = 0;
  virtual Result<void> focus_window(std::string_view window) = 0;
  virtual Result<void> minimize_window(std::string_view window) = 0;
  virtual Result<void> toggle_maximize_window(std::string_view window) = 0;
  virtual Result<bool> is_window_maximized(std::string_view window) = 0;
  virtual Result<bool> is_window_visible(std::string_view window) = 0;
  // Starts a move of the window with the pointer button last pressed in it.
  virtual Result<void> start_dragging_window(std::string_view window) = 0;
  // Sets the icon of a window from PNG files (several sizes).
  virtual Result<void> set_window_icon(std::string_view window,
                                       const std::vector<std::string>& png_paths) = 0;

  // Runs `script` in the page world of a web view's main frame and hands the JSON text of its
  // value to `done` on the main thread (tests and diagnostics; pages never reach it).
  virtual void evaluate_script(std::string_view label, const std::string& script,
                               std::function<void(Result<std::string>)> done) {
    (void)label;
    (void)script;
    done(fail("scripts cannot be run in this web-view shell", ErrorCode::unavailable));
  }

  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // F10 pressed (not repeated) in any web view of the shell; the key goes no further.
  virtual void set_f10_handler(std::function<void(const std::string& label)> handler) = 0;
  // A window was destroyed (by the user, or by `close`).
  virtual void set_window_destroyed_handler(std::function<void(const std::string& label)> h) = 0;
  // The web process of a window's own web view ended (child views have their own handler);
  // `reason` as in ChildViewHandlers::process_ended.
  virtual void set_process_ended_handler(
      std::function<void(const std::string& label, const std::string& reason)> h) = 0;
};

}  // namespace bv::platform
