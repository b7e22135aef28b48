#pragma once
// The choice of website: the three environments, the launch configuration read from the process
// environment, and the site origin that the shell opens for an environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/environment.h"
#include "base/result.h"
#include "json/json.h"
#include "net/url.h"

namespace bv::shell {

// The account maps each environment to its identity server and API (account/environment.h).
using Environment = account::Environment;

// "production", "staging" or "local".
[[nodiscard]] std::string_view environment_word(Environment environment);
// Only the exact lower-case words; no trimming.
[[nodiscard]] std::optional<Environment> parse_environment_word(std::string_view word);

inline constexpr std::string_view kDefaultLocalUrl = "http://localhost:3000";

// The launch configuration: built once before any window exists and never changed afterwards.
struct DesktopConfig {
  // Exactly as read from BRIVANO_LOCAL_URL (not trimmed, not normalised), or kDefaultLocalUrl.
  // Always passes resolve_site_url for `local`.
  std::string local_url;
  bool overridden = false;
  Environment environment = Environment::production;
};

// Reads one environment variable; none when it is absent. The default reads the process
// environment.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> read_process_env(const char* name);

// BRIVANO_ENV and BRIVANO_LOCAL_URL. A value that is not valid UTF-8 counts as unset. The error
// texts are the ones the start-up stop prints after its prefix.
[[nodiscard]] Result<DesktopConfig> desktop_config_from_env(
    const EnvReader& env = read_process_env);

// The site origin of an environment, path "/". Production and staging are the compiled-in
// origins; `local` must name a loopback HTTP(S) origin and nothing else (see the error texts).
[[nodiscard]] Result<net::Url> resolve_site_url(Environment environment,
                                                std::string_view local_url);

inline constexpr std::string_view kBadEnvironmentText =
    "BRIVANO_ENV must be production, staging, or local";
inline constexpr std::string_view kUnparsableLocalUrlText =
    "Enter a valid local URL, for example http://localhost:3000";
inline constexpr std::string_view kNotLoopbackOriginText =
    "Use a localhost or loopback HTTP(S) origin without a path, credentials, query, or fragment";

// The `settings` command's result (LaunchSettings): {"environment","localUrl","overridden"}.
[[nodiscard]] std::string launch_settings_json(const DesktopConfig& config);

// Start-up: the configuration, or the whole fatal message that the program prints on standard
// error before it stops ("invalid desktop environment configuration: " and the reason).
[[nodiscard]] Result<DesktopConfig> startup_config(const EnvReader& env = read_process_env);
inline constexpr int kFatalExitStatus = 1;

// The program entry's first step, before any window: the configuration from the process
// environment, or none after the fatal message has been written to standard error (the program
// then ends with kFatalExitStatus).
[[nodiscard]] std::optional<DesktopConfig> startup_config_or_report();
// The same check as an exit status: 0, or kFatalExitStatus after the message.
[[nodiscard]] int run_startup_check();

}  // namespace bv::shell

// Read from JSON only as one of the three exact words.
template <>
struct bv::json::Enum<bv::shell::Environment> {
  static constexpr std::array<std::string_view, 3> words = {"production", "staging", "local"};
};
