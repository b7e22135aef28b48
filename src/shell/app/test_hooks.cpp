/*
 * Builds the end-to-end test build's hooks from environment variables. When its variable is set,
 * each hook replaces or wraps one part of start-up: the clock, the folder picker, the review
 * dialog, the bridge, the API and identity origins, the trusted CA or the download hosts. When it
 * is not set, the program's own part is kept. Tests talk to the running program through files in
 * the pages directory. A detached thread polls the own pages, runs scripts left there and writes
 * each page's state as JSON, while the picker and the review dialog take their answers from files.
 */
#ifdef BV_TEST_HOOKS
#include "shell/app/test_hooks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/diag.h"
#include "config/build_config.h"
#include "json/value.h"
#include "net/url.h"
#include "shell/app/app.h"

namespace bv::shell::app {
namespace {

// Makes time run scale_ times faster than the steady clock, counted from construction. At scale
// 200, one real second after origin_, now() reports origin_ + 200 s.
class ScaledClock final : public runtime::Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale), origin_(runtime::SteadyClock::now()) {}
  [[nodiscard]] runtime::TimePoint now() const override {
    auto real = runtime::SteadyClock::now() - origin_;
    return origin_ + std::chrono::duration_cast<runtime::Duration>(real * scale_);
  }
  // Turns the remaining scaled time back into real time for the condition variable. A deadline 10
  // s ahead at scale 200 waits 50 ms of real time. A deadline already past gives a negative
  // remainder, so the wait returns at once with the predicate's result.
  bool wait_until(bv::MutexLock& lock, std::condition_variable_any& cv, runtime::TimePoint deadline,
                  const std::function<bool()>& pred) override {
    auto scaled_left = deadline - now();
    auto real_deadline = runtime::SteadyClock::now() +
                         std::chrono::duration_cast<runtime::Duration>(scaled_left / scale_);
    return cv.wait_until(lock, real_deadline, pred);
  }

 private:
  double scale_;
  runtime::TimePoint origin_;
};

// What the tests read of an own page.
constexpr const char* kPageState = R"JS((() => {
  const screen = document.getElementById('screen');
  const url = document.getElementById('local-url');
  return {
    href: location.href,
    text: document.body ? document.body.innerText : '',
    phase: screen ? screen.dataset.phase : null,
    environment: (document.getElementById('environment') || {}).value || null,
    validation: url ? url.validationMessage : null,
    visibility: document.visibilityState,
    focus: document.hasFocus() && document.activeElement
        ? document.activeElement.id || document.activeElement.tagName : null,
  };
})())JS";

// Writes to a sibling .tmp file and renames it over the target. A test polling the path then reads
// either the old or the new whole content rather than a half-written file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  auto tmp = path;
  tmp += ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, path);
}

// Shared by the polling thread and by the evaluate_script callbacks, which capture its pointer.
struct Watch {
  App* app;
  platform::WebShell* web;
  std::filesystem::path dir;
};

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// For each label, an absent view loses its state file, so the test sees the page as gone.
// Otherwise a waiting script is read and deleted before it runs, so it runs once. The page state
// is then requested and written when the reply arrives. A failed evaluation writes nothing and
// leaves the previous JSON in place.
void watch_pages(Watch* w) {
  for (const char* label : {"main", "dev"}) {
    if (!w->web->has_view(label)) {
      std::error_code ec;
      std::filesystem::remove(w->dir / (std::string(label) + ".json"), ec);
      continue;
    }
    auto script_path = w->dir / (std::string(label) + ".js");
    if (std::filesystem::exists(script_path)) {
      std::ifstream in(script_path);
      std::stringstream script;
      script << in.rdbuf();
      std::filesystem::remove(script_path);
      w->web->evaluate_script(label, script.str(), [](Result<std::string>) {});
    }
    std::string name = label;
    w->web->evaluate_script(label, kPageState, [w, name](Result<std::string> state) {
      if (state) write_file(w->dir / (name + ".json"), *state);
    });
  }
}

// A missing, non-numeric or non-positive scale keeps the program's own clock. atof gives 0 for
// text that is not a number, and the check below turns that into nullptr.
std::shared_ptr<runtime::Clock> test_clock() {
  const char* scale = std::getenv("BRIVANO_TEST_CLOCK_SCALE");
  if (!scale) return nullptr;
  double factor = std::atof(scale);
  if (factor <= 0) return nullptr;
  return std::make_shared<ScaledClock>(factor);
}

// Each variable overrides its own setting independently, and unset variables leave the given
// values alone. The scale is parsed the same way as in test_clock, so both agree on when scaling
// is on.
void apply_self_update_hooks(std::string& api_origin, updates::SelfUpdaterSettings& settings,
                             net::HttpClientOptions& client_options,
                             std::function<std::optional<std::chrono::milliseconds>()>& idle_time) {
  if (const char* origin = std::getenv("BRIVANO_TEST_API_ORIGIN")) api_origin = origin;
  if (const char* key = std::getenv("BRIVANO_TEST_UPDATE_PUBLIC_KEY")) settings.public_key = key;
  if (const char* ca = std::getenv("BRIVANO_TEST_CA_FILE"))
    client_options.extra_ca_pem = read_whole(ca);
  const char* scale = std::getenv("BRIVANO_TEST_CLOCK_SCALE");
  const double factor = scale ? std::atof(scale) : 0;
  if (factor > 0) {
    // Wraps the previous idle-time source. At scale 200, a user idle for 3000 ms reads as 600000
    // ms, matching the scaled clock. An unknown idle time stays unknown.
    idle_time = [inner = idle_time, factor]() -> std::optional<std::chrono::milliseconds> {
      auto idle = inner();
      if (!idle) return idle;
      return std::chrono::milliseconds(static_cast<std::int64_t>(idle->count() * factor));
    };
    // On a busy machine a download of the whole program takes seconds: at 200 times the speed
    // the limit would otherwise be 9 s of real time.
    settings.download_limit =
        std::chrono::duration_cast<runtime::Duration>(settings.download_limit * factor);
  }
}

// The issuer becomes the test origin plus "/realms/" plus the environment's realm name, computed
// anew for each environment asked for.
void apply_account_hooks(account::AccountOptions& options) {
  if (const char* origin = std::getenv("BRIVANO_TEST_IDENTITY_ORIGIN")) {
    options.issuer = [origin = std::string(origin)](account::Environment environment) {
      return origin + "/realms/" + std::string(account::realm(environment));
    };
  }
  if (const char* ca = std::getenv("BRIVANO_TEST_CA_FILE"))
    options.http.extra_ca_pem = read_whole(ca);
}

void apply_install_hooks(library::InstallServices& installs) {
  if (const char* host = std::getenv("BRIVANO_TEST_DOWNLOAD_HOST")) {
    installs.allowed_hosts.push_back(host);
  }
}

// Returns nullopt for the local environment and the test origin for every other one. An origin
// that does not parse leaves api_base_url unchanged.
void apply_api_base_hooks(
    std::function<std::optional<net::Url>(account::Environment)>& api_base_url) {
  const char* origin = std::getenv("BRIVANO_TEST_API_ORIGIN");
  if (!origin) return;
  auto base = net::Url::parse(origin);
  if (!base) return;
  api_base_url = [base = *base](account::Environment environment) -> std::optional<net::Url> {
    if (environment == account::Environment::local) return std::nullopt;
    return base;
  };
}

// Only the local environment is changed, and only when the variable is exactly "1". Any other
// value, or an unset variable, returns the environment as given.
account::Environment test_account_environment(account::Environment environment) {
  const char* as_staging = std::getenv("BRIVANO_TEST_LOCAL_SITE_AS_STAGING");
  if (environment == account::Environment::local && as_staging &&
      std::string_view(as_staging) == "1") {
    return account::Environment::staging;
  }
  return environment;
}

// Without a pages directory nothing starts. Otherwise the thread wakes every 100 ms and runs
// watch_pages through views.with_web; the first false result from with_web ends the thread.
void start_test_hooks(App& app, platform::WebShell& web) {
  const char* dir = std::getenv("BRIVANO_TEST_PAGES_DIR");
  if (!dir) return;
  auto* watch = new Watch{&app, &web, dir};  // lives until exit
  std::thread([watch] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!watch->app->views.with_web([watch](platform::WebShell&) { watch_pages(watch); })) {
        return;
      }
    }
  }).detach();
}

// Each call records the title it was given. If picker-on-screen exists, the real picker is shown.
// Otherwise the answer is the first line of picker-answer, and "cancel" means no folder was
// chosen. A missing answer file yields an empty line, which is returned as an empty answer.
platform::FolderPicker test_folder_picker(platform::FolderPicker real) {
  const char* dir = std::getenv("BRIVANO_TEST_PAGES_DIR");
  if (!dir) return real;
  return [base = std::filesystem::path(dir),
          real = std::move(real)](const std::string& title) -> Result<std::optional<std::string>> {
    write_file(base / "picker-title", title);
    if (std::filesystem::exists(base / "picker-on-screen")) return real(title);
    std::ifstream in(base / "picker-answer");
    std::string answer;
    std::getline(in, answer);
    if (answer == "cancel") return std::nullopt;
    return answer;
  };
}

// Writes the request as JSON, then either shows the real dialog or blocks, checking review-answer
// every 50 ms until a line can be read. The answer file is removed so that a later request waits
// for a fresh answer. Only text equal to the accept label accepts; any other text declines.
platform::ConfirmDialog test_review_dialog(platform::ConfirmDialog real) {
  const char* dir = std::getenv("BRIVANO_TEST_PAGES_DIR");
  if (!dir) return real;
  return [base = std::filesystem::path(dir),
          real = std::move(real)](const platform::ConfirmRequest& request) -> Result<bool> {
    json::Value shown = json::Value::object();
    shown.set("title", json::Value::string(request.title));
    shown.set("message", json::Value::string(request.message));
    shown.set("accept", json::Value::string(request.accept_label));
    shown.set("decline", json::Value::string(request.decline_label));
    write_file(base / "review-request.json", json::write(shown));
    if (std::filesystem::exists(base / "review-on-screen")) return real(request);
    const std::filesystem::path answer_file = base / "review-answer";
    for (;;) {
      std::ifstream in(answer_file);
      std::string answer;
      if (in && std::getline(in, answer)) {
        in.close();
        std::filesystem::remove(answer_file);
        return answer == request.accept_label;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
}

// Only "website-" invocations from the local development origin are relabelled with the staging
// origin; all other calls pass through unchanged. If either variable is missing, the flag is not
// "1", or the local URL does not parse, the program's own bridge is returned as is.
platform::InvokeHandler test_bridge(platform::InvokeHandler bridge) {
  const char* as_staging = std::getenv("BRIVANO_TEST_LOCAL_SITE_AS_STAGING");
  const char* local = std::getenv("BRIVANO_LOCAL_URL");
  if (!as_staging || std::string_view(as_staging) != "1" || !local) return bridge;
  auto url = net::Url::parse(local);
  if (!url) return bridge;
  return [bridge = std::move(bridge), local_origin = url->origin().serialize()](
             platform::Invocation invocation, platform::Reply reply) {
    if (invocation.label.starts_with("website-") && invocation.origin == local_origin) {
      invocation.origin = build::kStagingOrigin;
    }
    bridge(std::move(invocation), std::move(reply));
  };
}

}  // namespace

// The clock and start_held_for are read once here. The other hooks read their variables only when
// the program calls them.
TestHooks test_hooks() {
  TestHooks hooks;
  hooks.clock = test_clock();
  hooks.folder_picker = test_folder_picker;
  hooks.review_dialog = test_review_dialog;
  hooks.adjust_installs = apply_install_hooks;
  hooks.adjust_api_base = apply_api_base_hooks;
  hooks.adjust_self_update = apply_self_update_hooks;
  hooks.adjust_account = apply_account_hooks;
  hooks.account_environment = test_account_environment;
  hooks.bridge = test_bridge;
  hooks.started = start_test_hooks;
  // atoll gives 0 for non-numeric text, which holds the start for 0 ms.
  if (const char* held = std::getenv("BRIVANO_TEST_START_HELD_MS")) {
    hooks.start_held_for = std::chrono::milliseconds(std::atoll(held));
  }
  hooks.second_start = [](const std::string& token) {
    diag("test: a second start with the activation token \"{}\"", token);
  };
  // The end-to-end tests check that every way out passes the exit path exactly once.
  hooks.ended = [](App& app) {
    diag("test: install_on_exit calls: {}", app.app_update->install_on_exit_calls());
  };
  return hooks;
}

}  // namespace bv::shell::app
#else
#include "shell/app/test_hooks.h"

namespace bv::shell::app {

TestHooks test_hooks() { return {}; }

}  // namespace bv::shell::app
#endif
