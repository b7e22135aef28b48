#include <algorithm>

#include "shell/app/app.h"
#include "shell/dev_window.h"

namespace bv::shell::app {

void App::toggle_dev_window() { shell::toggle_dev_window(views.with_web_function()); }

void App::spawn_toggle_dev_window() {
  runtime.tasks.post([this] { toggle_dev_window(); });
}

bool has_dev_flag(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--dev") != argv.end();
}

Result<void> setup_app(App& app, platform::WebShell& web) {
  // F10 reaches the developer window from every web view of the program, the website's too.
  web.set_f10_handler([&app](const std::string&) { app.spawn_toggle_dev_window(); });
  if (auto shown = web.show_window(kMainLabel); !shown) return shown;
  if (has_dev_flag(app.argv)) app.spawn_toggle_dev_window();
  return {};
}

}  // namespace bv::shell::app
