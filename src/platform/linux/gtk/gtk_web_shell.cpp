#include "platform/linux/gtk/gtk_web_shell.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/file.h"
#include "platform/linux/gtk/bridge_scripts.h"
#include "platform/linux/gtk/gobject_ptr.h"
#include "platform/linux/gtk/own_scheme.h"
#include "platform/linux/gtk/web_bridge.h"
#include "platform/linux/web_storage.h"
#include "platform/thread_checked_web_shell.h"

namespace bv::platform::gtk {
namespace {

// The program's icons are a few kilobytes each.
constexpr std::size_t kMaxIconBytes = 4 * 1024 * 1024;

// A PNG image of the program's own. It is read as any file the program did not just make (a pipe
// or a device at the name is refused at once, never waited on) and decoded as PNG from memory,
// so no loader of GdkPixbuf opens the name, nor guesses its type from the MIME database.
Result<GObjectPtr<GdkPixbuf>> load_png(const std::string& path) {
  auto bytes = read_file_capped(path, kMaxIconBytes, {.follow_link = true});
  if (!bytes) return std::unexpected(bytes.error().context("Could not read " + path));
  GErrorPtr err;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", out(err)));
  auto failed = [&] { return fail(err ? err->message : "could not load " + path, ErrorCode::io); };
  if (!loader) return failed();
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), out(err));
  // Closed on every path (a loader dropped open warns); the first error is the one told.
  GErrorPtr close_err;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), out(close_err));
  if (written && !closed) err = std::move(close_err);
  if (!written || !closed) return failed();
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!image) return fail("could not load " + path, ErrorCode::io);
  return ref_object(image);
}

// A frameless window is resized from a band this wide along its edges (logical pixels), laid over
// the page: thin enough to leave the page's scroll bar its grip, wide enough to be found.
constexpr int kResizeBand = 5;
// How far from a corner the bands resize in both directions.
constexpr int kResizeCorner = 16;

// How often the own pages' web process measures its memory, in seconds.
constexpr double kOwnPagesMemoryPollSeconds = 300.0;

// The edge or corner of a `width` × `height` window that a point in its band resizes.
GdkWindowEdge edge_at(int width, int height, double x, double y) {
  const bool left = x < kResizeCorner, right = x >= width - kResizeCorner;
  const bool top = y < kResizeCorner, bottom = y >= height - kResizeCorner;
  const bool at_left = x < kResizeBand, at_right = x >= width - kResizeBand;
  const bool at_top = y < kResizeBand, at_bottom = y >= height - kResizeBand;
  if ((at_top && left) || (at_left && top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((at_top && right) || (at_right && top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((at_bottom && left) || (at_left && bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((at_bottom && right) || (at_right && bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (at_top) return GDK_WINDOW_EDGE_NORTH;
  if (at_bottom) return GDK_WINDOW_EDGE_SOUTH;
  return at_left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

// The work area (logical pixels: GDK divides by the monitor's scale) of `monitor`, or none when
// it tells no usable size (a headless compositor without outputs).
std::optional<GdkRectangle> workarea_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// The monitor a new window opens on before it has a place of its own: the primary one, else the
// middle one, where GTK centres a window.
GdkMonitor* opening_monitor(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, gdk_display_get_n_monitors(display) / 2);
}

class GtkWebShell;

struct WindowEntry {
  GtkWebShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  // The size the window asks for and its smallest size, before they are fitted to a screen.
  int width = 0, height = 0, min_width = 0, min_height = 0;
  // The bands along the edges of a frameless window that resize it (empty for a framed one).
  std::vector<GtkWidget*> resize_bands;
  // The window's own page while a website view covers it: out of the window, kept alive here.
  GObjectPtr<GtkWidget> covered_page;
  bool f10_down = false;
  // The last pointer press inside the window, for moving it from a page's drag region.
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

struct ViewEntry {
  GtkWebShell* shell = nullptr;
  std::string label;
  std::string window;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view; carries the bridge handler
  bool child = false;
  ChildViewHandlers handlers;
  // Counts the user's pointer and key presses in the view: a request to open a window names the
  // press it came from, so that one press opens one window at most.
  std::uint64_t gesture = 0;
  bool load_failed = false;  // the current main-frame load already reported its failure
  // A load that the shell asked for has not yet committed, failed or been refused: further
  // requests wait in `queued` (the newest wins) and go out once it has (see GtkWebShell::load).
  bool load_pending = false;
  std::optional<std::string> queued;
  guint queued_timer = 0;  // sends the waiting load anyway once the pending one takes too long
};

class GtkWebShell final : public WebShell {
 public:
  explicit GtkWebShell(ShellOptions options) : options_(std::move(options)) {
    // Before any of the engine's processes starts and opens its files by name.
    if (!options_.data_dir.empty()) {
      for (const SetAside& entry : set_aside_unusable_web_files(
               {options_.data_dir + "/webview", cache_dir() + "/webview"})) {
        bv::diag("{}", set_aside_line(entry));
      }
      // The own pages once had a store of their own: what they saved goes to the one they share.
      for (const std::string& line :
           carry_over_local_storage(options_.data_dir + "/webview/own/localstorage",
                                    options_.data_dir + "/webview/site/localstorage")) {
        bv::diag("{}", line);
      }
    }
    // One store of the engine's data, so one network process serves both: the site and the
    // program's own pages still run in web processes of their own, and their origins keep their
    // storage apart.
    GObjectPtr<WebKitWebsiteDataManager> data = make_data_manager("site");
    // The own pages are small and the program's own: their web process measures its memory every
    // five minutes, not every 30 s (each measurement woke the idle process for about 14 ms).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kOwnPagesMemoryPollSeconds);
    own_context_.reset(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                        "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    site_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    register_own_scheme(own_context_.get(), alive_, options_.assets, options_.csp);
  }

  ~GtkWebShell() override {
    alive_->store(false);
    // Windows and views end with the shell; their handlers must not run while they go.
    for (auto& [label, entry] : views_) detach(entry.get());
    auto windows = std::move(windows_);
    for (auto& [label, entry] : windows) {
      forget(entry.get());
      gtk_widget_destroy(entry->window);
      if (auto covered = std::move(entry->covered_page)) gtk_widget_destroy(covered.get());
    }
    views_.clear();
  }

  void stop_posting() { alive_->store(false); }

  GtkWindow* shown_window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !gtk_widget_get_visible(it->second->window)) return nullptr;
    return GTK_WINDOW(it->second->window);
  }

  Result<void> create_window(const WindowSpec& spec) override {
    if (views_.count(spec.label) || windows_.count(spec.label)) {
      return fail("a web view labelled `" + spec.label + "` already exists",
                  ErrorCode::invalid_input);
    }
    auto entry = std::make_unique<WindowEntry>();
    entry->shell = this;
    entry->label = spec.label;
    GtkWidget* win = options_.application ? gtk_application_window_new(options_.application)
                                          : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), spec.decorated);
    entry->width = spec.width;
    entry->height = spec.height;
    entry->min_width = spec.min_width;
    entry->min_height = spec.min_height;
    fit_to_screen(entry.get(), opening_monitor(win), true);
    if (spec.centered) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (spec.prefer_dark) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    if (spec.background) {
      const Rgba& c = *spec.background;
      std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                        std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                        std::to_string(c.a / 255.0) + "); }";
      GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
      gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(win),
                                     GTK_STYLE_PROVIDER(provider.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    entry->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(win), entry->overlay);

    WindowEntry* w = entry.get();
    g_signal_connect(win, "key-press-event", G_CALLBACK(&GtkWebShell::on_key_press), w);
    g_signal_connect(win, "key-release-event", G_CALLBACK(&GtkWebShell::on_key_release), w);
    g_signal_connect(win, "destroy", G_CALLBACK(&GtkWebShell::on_window_destroy), w);
    g_signal_connect(win, "map-event", G_CALLBACK(&GtkWebShell::on_window_map), w);
    g_signal_connect(gtk_widget_get_screen(win), "monitors-changed",
                     G_CALLBACK(&GtkWebShell::on_monitors_changed), w);
    windows_[spec.label] = std::move(entry);

    WebKitWebView* view = make_view(own_context_.get(), spec.label, spec.label, false, {});
    if (spec.background) set_view_background(view, *spec.background);
    gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(view));
    gtk_widget_show_all(w->overlay);
    if (!spec.decorated) add_resize_bands(w);
    std::string uri = std::string(kOwnOrigin) + (spec.page.starts_with("/") ? "" : "/") + spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    if (spec.prepare_child_view) {
      g_signal_connect(win, "map", G_CALLBACK(&GtkWebShell::on_first_map), w);
    }
    if (spec.visible) gtk_window_present(GTK_WINDOW(win));
    return {};
  }

  Result<void> create_child_view(const ChildViewSpec& spec, ChildViewHandlers handlers) override {
    if (views_.count(spec.label) || windows_.count(spec.label)) {
      return fail("a web view labelled `" + spec.label + "` already exists",
                  ErrorCode::invalid_input);
    }
    auto parent = windows_.find(spec.parent);
    if (parent == windows_.end()) {
      return fail("window `" + spec.parent + "` not found", ErrorCode::not_found);
    }
    ViewEntry* e = take_prepared_view(spec.parent, spec.label);
    if (e) {
      e->handlers = std::move(handlers);
    } else {
      make_view(site_context_.get(), spec.label, spec.parent, true, std::move(handlers));
      e = views_.at(spec.label).get();
      add_child_view(parent->second.get(), e->view);
    }
    set_view_background(e->view, spec.background);
    load(e, spec.url);
    return {};
  }

  bool has_view(std::string_view label) const override {
    return views_.count(std::string(label)) > 0;
  }

  std::string window_of(std::string_view label) const override {
    auto it = views_.find(std::string(label));
    return it == views_.end() ? std::string() : it->second->window;
  }

  Result<void> navigate(std::string_view label, const std::string& url) override {
    auto v = find_view(label);
    if (!v) return std::unexpected(v.error());
    load(*v, url);
    return {};
  }

  Result<void> set_view_visible(std::string_view label, bool visible) override {
    auto v = find_view(label);
    if (!v) return std::unexpected(v.error());
    gtk_widget_set_visible(GTK_WIDGET((*v)->view), visible);
    if ((*v)->child) show_top_page((*v)->window);
    return {};
  }

  Result<void> close(std::string_view label) override {
    std::string key(label);
    if (auto w = windows_.find(key); w != windows_.end()) {
      gtk_widget_destroy(w->second->window);  // the destroy handler forgets it
      return {};
    }
    if (auto v = views_.find(key); v != views_.end()) {
      gtk_widget_destroy(GTK_WIDGET(v->second->view));
      return {};
    }
    return fail("web view `" + key + "` not found", ErrorCode::not_found);
  }

  Result<void> show_window(std::string_view window) override {
    return with_window(window, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Result<void> hide_window(std::string_view window) override {
    return with_window(window, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Result<void> unminimize_window(std::string_view window) override {
    return with_window(window, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Result<void> focus_window(std::string_view window) override {
    std::string token = std::exchange(activation_token_, std::string());
    return with_window(window, [&token](GtkWindow* w) { present(w, token); });
  }

  void set_activation_token(std::string token) { activation_token_ = std::move(token); }
  Result<void> minimize_window(std::string_view window) override {
    return with_window(window, [](GtkWindow* w) { gtk_window_iconify(w); });
  }
  Result<void> toggle_maximize_window(std::string_view window) override {
    return with_window(window, [](GtkWindow* w) {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    });
  }
  Result<bool> is_window_maximized(std::string_view window) override {
    auto w = find_window(window);
    if (!w) return std::unexpected(w.error());
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW((*w)->window)));
  }
  Result<bool> is_window_visible(std::string_view window) override {
    auto w = find_window(window);
    if (!w) return std::unexpected(w.error());
    return static_cast<bool>(gtk_widget_get_visible((*w)->window));
  }
  Result<void> start_dragging_window(std::string_view window) override {
    auto w = find_window(window);
    if (!w) return std::unexpected(w.error());
    WindowEntry* e = *w;
    if (e->press_button == 0) {
      return fail("no pointer button is pressed in the window", ErrorCode::unavailable);
    }
    gtk_window_begin_move_drag(GTK_WINDOW(e->window), static_cast<gint>(e->press_button),
                               e->press_x, e->press_y, e->press_time);
    return {};
  }

  Result<void> set_window_icon(std::string_view window,
                               const std::vector<std::string>& png_paths) override {
    auto w = find_window(window);
    if (!w) return std::unexpected(w.error());
    std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
    for (const std::string& path : png_paths) {
      auto pixbuf = load_png(path);
      if (!pixbuf) return std::unexpected(pixbuf.error());
      pixbufs.push_back(std::move(*pixbuf));
    }
    // The list lends the images; the window takes references of its own.
    GListPtr icons;
    for (auto it = pixbufs.rbegin(); it != pixbufs.rend(); ++it)
      icons.reset(g_list_prepend(icons.release(), it->get()));
    gtk_window_set_icon_list(GTK_WINDOW((*w)->window), icons.get());
    return {};
  }

  void evaluate_script(std::string_view label, const std::string& script,
                       std::function<void(Result<std::string>)> done) override {
    auto v = find_view(label);
    if (!v) {
      done(std::unexpected(v.error()));
      return;
    }
    struct Pending {
      std::shared_ptr<std::atomic<bool>> alive;
      std::function<void(Result<std::string>)> done;
    };
    auto* pending = new Pending{alive_, std::move(done)};
    webkit_web_view_evaluate_javascript(
        (*v)->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GErrorPtr error;
          GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(
              WEBKIT_WEB_VIEW(source), result, out(error)));
          if (!p->alive->load()) return;
          if (!value) {
            p->done(fail(error ? error->message : "the script failed", ErrorCode::other));
            return;
          }
          GCharPtr json(jsc_value_to_json(value.get(), 0));
          p->done(std::string(json ? json.get() : "null"));
        },
        pending);
  }

  void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
  void set_f10_handler(std::function<void(const std::string&)> handler) override {
    f10_ = std::move(handler);
  }
  void set_window_destroyed_handler(std::function<void(const std::string&)> h) override {
    window_destroyed_ = std::move(h);
  }
  void set_process_ended_handler(
      std::function<void(const std::string&, const std::string&)> h) override {
    process_ended_ = std::move(h);
  }

  Result<void> reload(std::string_view label) override {
    auto v = find_view(label);
    if (!v) return std::unexpected(v.error());
    (*v)->load_failed = false;
    webkit_web_view_reload((*v)->view);
    return {};
  }

 private:
  // Loads of a child view go out one at a time. A load asked for while the previous one has
  // not yet committed would cut into it; a view whose first loads crossed that way (the blank
  // page, the site and a mod page asked for before the web process had started) sometimes
  // never sent a request at all and hung in `loading` with no error. Only the newest waiting
  // address is kept: an older one would be replaced at once anyway.
  //
  // A load that never settles (a site that accepts the connection and never answers, a load
  // the engine ends without telling) holds the next one back for `queued_load_wait` at most.
  static void load(ViewEntry* e, const std::string& url) {
    if (e->load_pending) {
      e->queued = url;
      if (e->queued_timer == 0) {
        const auto wait = e->shell->options_.queued_load_wait.count();
        e->queued_timer = g_timeout_add(static_cast<guint>(std::max<decltype(wait)>(wait, 0)),
                                        &GtkWebShell::on_queued_wait, e);
      }
      return;
    }
    e->load_pending = true;
    e->load_failed = false;
    webkit_web_view_load_uri(e->view, url.c_str());
  }

  // The pending load has committed, failed or been refused: the next one may go.
  static void load_settled(ViewEntry* e) {
    stop_queued_timer(e);
    e->load_pending = false;
    if (auto next = std::exchange(e->queued, std::nullopt)) load(e, *next);
  }

  static gboolean on_queued_wait(gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    e->queued_timer = 0;  // this source ends with G_SOURCE_REMOVE
    load_settled(e);
    return G_SOURCE_REMOVE;
  }

  static void stop_queued_timer(ViewEntry* e) {
    if (e->queued_timer != 0) g_source_remove(std::exchange(e->queued_timer, 0));
  }

  std::string cache_dir() const {
    return options_.cache_dir.empty() ? options_.data_dir + "/cache" : options_.cache_dir;
  }

  // A window's first child view is made when the window is first mapped, hidden and on
  // about:blank, so that its web process starts while the window's own page loads rather than
  // after it: the first create_child_view of the window takes it. It is a view of the site
  // context like any child view (never a process of the own pages, whose bridge is privileged),
  // and reports nothing until it is taken.
  //
  // Not before the map: a view whose web process started while its window had never been
  // mapped drew frames without end once shown (WebKitGTK 2.50, its compositor and software GL
  // busy with an unchanging page: about a quarter of a core).
  static std::string prepared_label(const std::string& window) { return "\x01prepared:" + window; }

  static void on_first_map(GtkWidget* win, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    g_signal_handlers_disconnect_by_func(win, reinterpret_cast<gpointer>(&on_first_map), w);
    w->shell->prepare_child_view(w);
  }

  void prepare_child_view(WindowEntry* w) {
    const std::string label = prepared_label(w->label);
    WebKitWebView* view = make_view(site_context_.get(), label, w->label, true, {});
    add_child_view(w, view);
    load(views_.at(label).get(), "about:blank");
  }

  // The window's prepared view under its new label, or null when it has none left.
  ViewEntry* take_prepared_view(const std::string& window, const std::string& label) {
    auto node = views_.extract(prepared_label(window));
    if (node.empty()) return nullptr;
    node.key() = label;
    node.mapped()->label = label;
    ViewEntry* e = node.mapped().get();
    views_.insert(std::move(node));
    return e;
  }

  static void add_child_view(WindowEntry* w, WebKitWebView* view) {
    gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), GTK_WIDGET(view));
    gtk_widget_hide(GTK_WIDGET(view));
    raise_resize_bands(w);
  }

  GObjectPtr<WebKitWebsiteDataManager> make_data_manager(const char* name) {
    if (options_.data_dir.empty()) {
      return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    }
    const std::string base = options_.data_dir + "/webview/" + name;
    const std::string cache = cache_dir() + "/webview/" + name;
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // Cookies are kept only in memory unless the cookie manager is given a file.
    const std::string cookies = base + "/cookies.sqlite";
    g_mkdir_with_parents(base.c_str(), 0700);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return data;
  }

  static void set_view_background(WebKitWebView* view, const Rgba& c) {
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }

  WebKitWebView* make_view(WebKitWebContext* ctx, const std::string& label,
                           const std::string& window, bool child, ChildViewHandlers handlers) {
    auto entry = std::make_unique<ViewEntry>();
    entry->shell = this;
    entry->label = label;
    entry->window = window;
    entry->child = child;
    entry->handlers = std::move(handlers);
    ViewEntry* e = entry.get();

    GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm.get(), kBridgeHandler, kBridgeWorld);
    std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect(ucm.get(), signal.c_str(), G_CALLBACK(&GtkWebShell::on_bridge_message), e);
    UserScriptPtr page(
        webkit_user_script_new(kPageWorldScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    UserScriptPtr relay(webkit_user_script_new_for_world(
        kRelayWorldScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm.get(), relay.get());
    webkit_user_content_manager_add_script(ucm.get(), page.get());

    // The view takes its own reference to the content manager.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                              "user-content-manager", ucm.get(), nullptr));
    e->content = ucm.get();
    e->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Every window that a website's script asks for, with a click behind it or without, goes to
    // the new-window handler, which decides what opens: the engine's own blocker would drop those
    // without a click before the handler saw them (the website's sign-in request among them).
    // The own pages open no windows.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, child ? TRUE : FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The own pages are drawn without the GPU compositor. Each recovery of the website brings
    // their screens and animations back, and the compositor's buffers stayed in the web process
    // of the own pages (software GL under a virtual display: it grew from about 290 MB to over
    // 400 MB within ten recoveries); drawn in software, it stays near 180 MB.
    if (!child) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebShell::on_decide_policy), e);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWebShell::on_load_changed), e);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkWebShell::on_load_failed), e);
    g_signal_connect(view, "create", G_CALLBACK(&GtkWebShell::on_create), e);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&GtkWebShell::on_web_process_terminated), e);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkWebShell::on_button_press), e);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkWebShell::on_button_release), e);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&GtkWebShell::on_view_key_press), e);
    g_signal_connect(view, "destroy", G_CALLBACK(&GtkWebShell::on_view_destroy), e);
    views_[label] = std::move(entry);
    return view;
  }

  // Cuts every signal and the timer of a view from its entry; messages still in flight from the
  // web process then find no handler.
  static void detach(ViewEntry* e) {
    g_signal_handlers_disconnect_by_data(e->view, e);
    g_signal_handlers_disconnect_by_data(e->content, e);
    stop_queued_timer(e);
  }

  Result<ViewEntry*> find_view(std::string_view label) {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) {
      return fail("web view `" + std::string(label) + "` not found", ErrorCode::not_found);
    }
    return it->second.get();
  }

  Result<WindowEntry*> find_window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) {
      return fail("window `" + std::string(label) + "` not found", ErrorCode::not_found);
    }
    return it->second.get();
  }

  template <class F>
  Result<void> with_window(std::string_view label, F&& f) {
    auto w = find_window(label);
    if (!w) return std::unexpected(w.error());
    f(GTK_WINDOW((*w)->window));
    return {};
  }

  // Brings a window forward. A compositor with activation tokens moves the focus only for a
  // token that it gave out for a user's action: a window's own request for one, which GTK makes
  // when it has none, is refused. A token given to the start that asked for the window is used
  // instead. On X11 the token names the start for the window manager, whose focus-stealing rules
  // read the time stamped into it.
  static void present(GtkWindow* w, const std::string& token) {
    if (!token.empty()) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
#ifdef GDK_WINDOWING_WAYLAND
      // Taken by the next focus request of a window of this display: the one just below.
      if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
      }
#endif
#ifdef GDK_WINDOWING_X11
      // A mapped window ends the start's notification here, and takes the token's time.
      if (GDK_IS_X11_DISPLAY(display) && gtk_widget_get_realized(GTK_WIDGET(w))) {
        gtk_window_set_startup_id(w, token.c_str());
      }
#endif
    }
    gtk_window_present(w);
  }

  // A window shows one page: its own page, or a website view laid over it. The covered own page
  // is taken out of the window, not merely drawn over: outside it, it is out of the focus chain
  // and out of the accessibility tree (hidden alone, its document stayed there, "showing", with
  // its buttons), draws nothing and stops its animations, so no key or screen reader reaches a
  // button the user cannot see. Its script runs on. The page on top takes the keyboard focus
  // whenever the shown page changes (only then: a repeated request must not pull the focus back
  // from wherever the user put it).
  void show_top_page(const std::string& window) {
    auto w = windows_.find(window);
    if (w == windows_.end()) return;  // the window is going; so are its views
    auto own = views_.find(window);
    if (own == views_.end()) return;
    GtkWidget* top = nullptr;
    for (auto& [label, v] : views_) {
      if (v->child && v->window == window && gtk_widget_get_visible(GTK_WIDGET(v->view))) {
        top = GTK_WIDGET(v->view);
      }
    }
    WindowEntry* e = w->second.get();
    GtkWidget* own_view = GTK_WIDGET(own->second->view);
    const bool own_shown = top == nullptr;
    if ((e->covered_page == nullptr) == own_shown) return;
    if (own_shown) {
      gtk_container_add(GTK_CONTAINER(e->overlay), own_view);  // the overlay's main child again
      gtk_widget_show(own_view);
      e->covered_page.reset();
      gtk_widget_grab_focus(own_view);
    } else {
      e->covered_page = ref_object(own_view);
      gtk_widget_hide(own_view);
      gtk_container_remove(GTK_CONTAINER(e->overlay), own_view);
      gtk_widget_grab_focus(top);
    }
  }

  // ---- the invoke bridge

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    GtkWebShell* self = e->shell;
    auto answer = make_bridge_reply(*self->options_.main_queue, self->alive_, value, reply);
    auto call = read_bridge_message(value);
    if (!call) {
      answer(std::unexpected(call.error()));
      return TRUE;
    }
    call->label = e->label;
    if (!self->invoke_) {
      answer(fail("Command " + call->command + " not found", ErrorCode::not_found));
      return TRUE;
    }
    self->invoke_(std::move(*call), std::move(answer));
    return TRUE;
  }

  // ---- navigation

  // Asked for the navigations of every frame, subframes included: a website view's handler
  // refuses every scheme the site may not use, whatever starts the navigation. A frame's script
  // or meta refresh to a local file does not even get here (the engine refuses to load local
  // files from a web page first). A server redirect to file: never gets here either, of any frame:
  // the top frame and plain frames as much as sandboxed ones. WebKitGTK 2.50 checks the redirect's
  // target in the UI process and ends the site's web process, so the view reports a crashed
  // process; no hook of its API sees that target first. Only a change in WebKit itself can refuse
  // such a redirect gently.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (e->handlers.new_window) e->handlers.new_window(uri, gesture_of(e, action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!e->child) {
      // Own pages stay on the own scheme; anything else opens nowhere.
      std::string own = std::string(kOwnOrigin) + "/";
      if (uri.rfind(own, 0) == 0 || uri == "about:blank") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        load_settled(e);
      }
      return TRUE;
    }
    if (e->handlers.navigation && !e->handlers.navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      // A refused load neither starts nor fails.
      load_settled(e);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    const char* uri_c = webkit_web_view_get_uri(view);
    std::string uri = uri_c ? uri_c : "";
    if (event == WEBKIT_LOAD_STARTED) {
      e->load_failed = false;
      if (e->handlers.page_load) e->handlers.page_load(PageLoad::Started, uri);
      return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) load_settled(e);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (e->handlers.page_load) e->handlers.page_load(PageLoad::Finished, uri);
    if (e->load_failed) return;  // reported by load-failed
    NavigationOutcome outcome;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    outcome.http_status =
        response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
    outcome.uri = uri;
    // An HTTP error page counts as an unsuccessful navigation that carries its status.
    outcome.success = outcome.http_status < 400;
    if (e->handlers.navigation_completed) e->handlers.navigation_completed(outcome);
  }

  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                 GError* error, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    e->load_failed = true;
    NavigationOutcome outcome;
    outcome.success = false;
    // A policy error is a navigation refused, by our navigation handler or by the engine's own
    // rules (a server redirect to a data: address ends as "restricted port"): a refused
    // navigation does not happen, and says nothing about whether the site can be reached.
    outcome.cancelled =
        (error && error->domain == WEBKIT_POLICY_ERROR) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    outcome.address_refused = refused_by_engine(error);
    outcome.error = error ? error->message : "load failed";
    const char* now = webkit_web_view_get_uri(view);
    outcome.uri = now ? now : "";
    outcome.failing_uri = failing_uri ? failing_uri : "";
    if (e->handlers.navigation_completed) e->handlers.navigation_completed(outcome);
    load_settled(e);
    // TRUE: no WebKit error page, which would start a load of its own.
    return TRUE;
  }

  // The engine itself would not load the address that the navigation went to: a server redirect
  // to ftp: ("FTP URLs are disabled") or to javascript: ends in an error of the engine's own,
  // outside the errors of the network, name resolution, TLS and the navigation policy; a scheme
  // it has no handler for, in the network's "unknown protocol".
  static bool refused_by_engine(const GError* error) {
    if (!error) return false;
    if (error->domain == WEBKIT_NETWORK_ERROR) {
      return error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL;
    }
    return error->domain != WEBKIT_POLICY_ERROR && error->domain != G_IO_ERROR &&
           error->domain != G_RESOLVER_ERROR && error->domain != G_TLS_ERROR &&
           error->domain != SOUP_SESSION_ERROR;
  }

  // A script opening a window (window.open) reaches this signal without a new-window policy
  // decision; it goes to the same handler as a link with a target. No window is ever created.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && e->handlers.new_window) e->handlers.new_window(uri, gesture_of(e, action));
    return nullptr;
  }

  static std::uint64_t gesture_of(const ViewEntry* e, WebKitNavigationAction* action) {
    return action && webkit_navigation_action_is_user_gesture(action) ? e->gesture : 0;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    std::string why;
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        why = "crashed";
        break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        why = "exceeded its memory limit";
        break;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        why = "was ended by the program";
        break;
      default:
        why = "ended for an unknown reason";
        break;
    }
    GtkWebShell* self = e->shell;
    // The loads of the view ended with its process; a waiting one starts a new process.
    load_settled(e);
    if (e->child) {
      if (e->handlers.process_ended) e->handlers.process_ended(why);
    } else if (self->process_ended_) {
      self->process_ended_(e->label, why);
    }
  }

  // ---- keys and pointer

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (event->keyval != GDK_KEY_F10) return FALSE;
    bool repeat = w->f10_down;
    w->f10_down = true;
    if (!repeat && w->shell->f10_) {
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w->window));
      std::string label = w->label;
      for (auto& [l, v] : w->shell->views_) {
        if (GTK_WIDGET(v->view) == focus) label = l;
      }
      w->shell->f10_(label);
    }
    return TRUE;
  }

  static gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (event->keyval != GDK_KEY_F10) return FALSE;
    w->f10_down = false;
    return TRUE;
  }

  static gboolean on_view_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
    ++static_cast<ViewEntry*>(data)->gesture;
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    if (event->type == GDK_BUTTON_PRESS) ++e->gesture;
    auto w = e->shell->windows_.find(e->window);
    if (w != e->shell->windows_.end() && event->type == GDK_BUTTON_PRESS) {
      w->second->press_button = event->button;
      w->second->press_x = static_cast<gint>(event->x_root);
      w->second->press_y = static_cast<gint>(event->y_root);
      w->second->press_time = event->time;
    }
    return FALSE;
  }

  // A move asked for after the button went up would move the window with no button held.
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    auto w = e->shell->windows_.find(e->window);
    if (w != e->shell->windows_.end() && w->second->press_button == event->button) {
      w->second->press_button = 0;
    }
    return FALSE;
  }

  // ---- size and edges

  // Fits the window's size and its smallest size to the work area of `monitor`: a window that
  // asks for more than the screen has gets the screen, and its smallest size shrinks with it, so
  // the whole window, its title bar above all, stays on a small or highly scaled screen. Before
  // the window is first shown this sets its first size; later it only shrinks a window that no
  // longer fits (a size the user chose that fits stays).
  static void fit_to_screen(WindowEntry* w, GdkMonitor* monitor, bool first) {
    const std::optional<GdkRectangle> area = workarea_of(monitor);
    const int max_width = area ? area->width : std::max(w->width, w->min_width);
    const int max_height = area ? area->height : std::max(w->height, w->min_height);
    GtkWindow* win = GTK_WINDOW(w->window);
    if (w->min_width > 0 || w->min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = std::min(w->min_width, max_width);
      hints.min_height = std::min(w->min_height, max_height);
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (first) {
      gtk_window_set_default_size(win, std::min(w->width, max_width),
                                  std::min(w->height, max_height));
      return;
    }
    if (!area || gtk_window_is_maximized(win)) return;
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    if (width > area->width || height > area->height) {
      gtk_window_resize(win, std::min(width, area->width), std::min(height, area->height));
    }
  }

  // Shown: from now on the window's own monitor is known (on X11; a Wayland compositor tells a
  // window no place, where the opening monitor stays the guess).
  static gboolean on_window_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GdkMonitor* monitor =
        gdk_window ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window)
                   : nullptr;
    auto* w = static_cast<WindowEntry*>(data);
    fit_to_screen(w, monitor ? monitor : opening_monitor(widget), false);
    return FALSE;
  }

  // A monitor came, went or changed its size or scale.
  static void on_monitors_changed(GdkScreen*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (gtk_widget_get_mapped(w->window)) {
      on_window_map(w->window, nullptr, w);
    } else {
      fit_to_screen(w, opening_monitor(w->window), true);
    }
  }

  // A frameless window has no border for the window manager to resize it by: bands along its
  // edges, over the page, take the presses there and hand the resize to the window manager (the
  // compositor on Wayland), with the cursor of the edge or corner under the pointer.
  static void add_resize_bands(WindowEntry* w) {
    struct Band {
      GtkAlign halign, valign;
      int width, height;
    } bands[] = {{GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kResizeBand},
                 {GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kResizeBand},
                 {GTK_ALIGN_START, GTK_ALIGN_FILL, kResizeBand, -1},
                 {GTK_ALIGN_END, GTK_ALIGN_FILL, kResizeBand, -1}};
    for (const Band& b : bands) {
      GtkWidget* band = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(band), FALSE);
      gtk_widget_set_halign(band, b.halign);
      gtk_widget_set_valign(band, b.valign);
      gtk_widget_set_size_request(band, b.width, b.height);
      gtk_widget_add_events(band, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
      g_signal_connect(band, "button-press-event", G_CALLBACK(&GtkWebShell::on_band_press), w);
      g_signal_connect(band, "motion-notify-event", G_CALLBACK(&GtkWebShell::on_band_motion), w);
      gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), band);
      gtk_widget_show(band);
      w->resize_bands.push_back(band);
    }
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&GtkWebShell::on_window_state), w);
  }

  // The bands stay above every view of the window: an overlay draws and stacks its children in
  // their order, and a view added later would otherwise cover them.
  static void raise_resize_bands(WindowEntry* w) {
    for (GtkWidget* band : w->resize_bands) {
      gtk_overlay_reorder_overlay(GTK_OVERLAY(w->overlay), band, -1);
    }
  }

  // The edge under a point of a band, from the window's own size.
  static GdkWindowEdge band_edge(WindowEntry* w, GtkWidget* band, double x, double y) {
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(band, w->overlay, static_cast<int>(x), static_cast<int>(y),
                                     &wx, &wy);
    return edge_at(gtk_widget_get_allocated_width(w->overlay),
                   gtk_widget_get_allocated_height(w->overlay), wx, wy);
  }

  static gboolean on_band_press(GtkWidget* band, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(w->window), band_edge(w, band, event->x, event->y),
                                 static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  static gboolean on_band_motion(GtkWidget* band, GdkEventMotion* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    const char* name = cursor_name(band_edge(w, band, event->x, event->y));
    GObjectPtr<GdkCursor> cursor(gdk_cursor_new_from_name(gtk_widget_get_display(band), name));
    gdk_window_set_cursor(event->window, cursor.get());
    return FALSE;
  }

  // A maximised or full-screen window has no edges to resize by.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    const bool whole =
        (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    for (GtkWidget* band : w->resize_bands) gtk_widget_set_visible(band, !whole);
    return FALSE;
  }

  // ---- lifetimes

  // Cuts every signal of a window from its entry, before the entry goes.
  static void forget(WindowEntry* w) {
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->window), w);
    for (GtkWidget* band : w->resize_bands) g_signal_handlers_disconnect_by_data(band, w);
  }

  static void on_view_destroy(GtkWidget*, gpointer data) {
    auto* e = static_cast<ViewEntry*>(data);
    GtkWebShell* self = e->shell;
    detach(e);
    const bool child = e->child;
    const std::string window = e->window;
    self->views_.erase(e->label);  // frees e
    // A website view that goes uncovers the own page.
    if (child) self->show_top_page(window);
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    GtkWebShell* self = w->shell;
    std::string label = w->label;
    forget(w);
    // A covered own page is outside the window and goes with it all the same.
    if (auto covered = std::move(w->covered_page)) gtk_widget_destroy(covered.get());
    self->windows_.erase(label);  // frees w
    if (self->window_destroyed_) self->window_destroyed_(label);
  }

  ShellOptions options_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  GObjectPtr<WebKitWebContext> own_context_;
  GObjectPtr<WebKitWebContext> site_context_;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  std::map<std::string, std::unique_ptr<ViewEntry>> views_;
  InvokeHandler invoke_;
  std::function<void(const std::string&)> f10_;
  std::function<void(const std::string&)> window_destroyed_;
  std::function<void(const std::string&, const std::string&)> process_ended_;
  // The activation token of the request being handled (see set_activation_token); taken by the
  // first focus request, so that it serves once.
  std::string activation_token_;
};

}  // namespace

std::unique_ptr<WebShell> make_gtk_web_shell(ShellOptions options) {
  return std::make_unique<ThreadCheckedWebShell>(std::make_unique<GtkWebShell>(std::move(options)));
}

void shut_down_posting(WebShell& shell) {
  static_cast<GtkWebShell&>(static_cast<ThreadCheckedWebShell&>(shell).inner()).stop_posting();
}

DialogParent dialog_parent(std::function<WebShell*()> shell, std::string window) {
  return [shell = std::move(shell), window = std::move(window)]() -> GtkWindow* {
    WebShell* web = shell ? shell() : nullptr;
    if (!web) return nullptr;
    auto& checked = static_cast<ThreadCheckedWebShell&>(*web);
    return static_cast<GtkWebShell&>(checked.inner()).shown_window(window);
  };
}

void set_activation_token(WebShell& shell, std::string token) {
  static_cast<GtkWebShell&>(static_cast<ThreadCheckedWebShell&>(shell).inner())
      .set_activation_token(std::move(token));
}

}  // namespace bv::platform::gtk
