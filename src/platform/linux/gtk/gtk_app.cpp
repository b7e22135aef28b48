#include "platform/linux/gtk/gtk_app.h"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/glib_ptr.h"
#include "platform/linux/gtk/gtk_web_shell.h"
#include "platform/linux/watchdog.h"

namespace bv::platform::gtk {
namespace {

struct Running {
  AppOptions options;
  AppCallbacks callbacks;
  GObjectPtr<GtkApplication> app;
  std::unique_ptr<WebShell> shell;
  bool started = false;
  bool exiting = false;
  int exit_code = 0;
};

Running* g_running = nullptr;  // main thread only
bool g_terminated = false;     // main thread only

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv.get()[i]);
  return args;
}

// The longest activation token taken from a second start; the desktop's are far shorter.
constexpr std::size_t kMaxActivationToken = 4096;

// The token that the desktop gave the second start for bringing a window forward: an activation
// token (XDG_ACTIVATION_TOKEN), else a startup-notification id. GDK takes DESKTOP_STARTUP_ID out of
// a process's environment as it loads, so the second start's id arrives as the platform data
// GtkApplication sends along; its environment is asked too. Empty when none was given.
std::string activation_token_of(GApplicationCommandLine* command_line) {
  auto usable = [](const char* token) {
    return token && *token && std::strlen(token) <= kMaxActivationToken &&
           g_utf8_validate(token, -1, nullptr);
  };
  const char* token = g_application_command_line_getenv(command_line, "XDG_ACTIVATION_TOKEN");
  if (usable(token)) return token;
  GVariantPtr data(g_application_command_line_get_platform_data(command_line));
  GVariantPtr id(
      data ? g_variant_lookup_value(data.get(), "desktop-startup-id", G_VARIANT_TYPE_STRING)
           : nullptr);
  if (id && usable(g_variant_get_string(id.get(), nullptr))) {
    return g_variant_get_string(id.get(), nullptr);
  }
  token = g_application_command_line_getenv(command_line, "DESKTOP_STARTUP_ID");
  return usable(token) ? token : "";
}

void on_startup(GApplication*, gpointer data) {
  auto* r = static_cast<Running*>(data);
  ShellOptions options;
  options.data_dir = r->options.data_dir;
  options.cache_dir = r->options.cache_dir;
  options.assets = r->options.assets;
  options.csp = r->options.csp;
  options.application = r->app.get();
  options.main_queue = r->options.main_queue;
  r->shell = make_gtk_web_shell(std::move(options));
  // The program lives while its windows are hidden; only an exit request ends it.
  g_application_hold(G_APPLICATION(r->app.get()));
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* r = static_cast<Running*>(data);
  std::vector<std::string> args = arguments_of(command_line);
  if (g_application_command_line_get_is_remote(command_line) || r->started) {
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    // The window that the second start raises comes forward with the second start's token.
    std::string token = activation_token_of(command_line);
    set_activation_token(*r->shell, token);
    if (r->callbacks.on_second_instance) {
      r->callbacks.on_second_instance(std::move(args), cwd ? cwd : "", std::move(token));
    }
    set_activation_token(*r->shell, std::string());
    return 0;
  }
  r->started = true;
  if (r->callbacks.on_start) r->callbacks.on_start(*r->shell, std::move(args));
  return 0;
}

// The session ends programs with SIGTERM (at logout and shutdown): the program leaves through
// its exit event like any other way out, and that event knows why.
gboolean on_terminate(gpointer) {
  g_terminated = true;
  request_exit(0);
  return G_SOURCE_REMOVE;
}

void on_shutdown(GApplication*, gpointer data) {
  auto* r = static_cast<Running*>(data);
  if (r->shell) shut_down_posting(*r->shell);
}

}  // namespace

void request_exit(int code) {
  Running* r = g_running;
  if (!r || r->exiting) return;
  r->exiting = true;
  r->exit_code = code;
  if (r->callbacks.on_exit) r->callbacks.on_exit();
  g_application_release(G_APPLICATION(r->app.get()));
  g_application_quit(G_APPLICATION(r->app.get()));
}

bool exit_requested_by_termination() { return g_terminated; }

int run_app(int argc, char** argv, AppOptions options, AppCallbacks callbacks) {
  Running running;
  running.options = std::move(options);
  running.callbacks = std::move(callbacks);
  running.app.reset(
      // A second start sends its environment along, where its activation token is.
      gtk_application_new(running.options.app_id.c_str(),
                          static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                         G_APPLICATION_SEND_ENVIRONMENT)));
  g_running = &running;
  g_signal_connect(running.app.get(), "startup", G_CALLBACK(on_startup), &running);
  g_signal_connect(running.app.get(), "command-line", G_CALLBACK(on_command_line), &running);
  g_signal_connect(running.app.get(), "shutdown", G_CALLBACK(on_shutdown), &running);
  // The signal is taken on a thread of its own, which also ends a program whose main thread is
  // stuck; the request itself is handled here, on the main thread.
  on_termination([] { g_idle_add(on_terminate, nullptr); });
  int status = g_application_run(G_APPLICATION(running.app.get()), argc, argv);
  on_termination(nullptr);
  // A second start forwards its arguments and gets the primary's status (0).
  if (running.started) status = running.exit_code;
  // The shell's windows go before the application that holds them.
  running.shell.reset();
  running.app.reset();
  g_running = nullptr;
  return status;
}

}  // namespace bv::platform::gtk
