/*
 * Reads the desktop program's settings from the process environment and turns them into the
 * website origin to load. The UTF-8 decoding and Unicode trimming let a developer-typed local URL
 * be checked strictly: it is trimmed, parsed and accepted only as a bare loopback http(s) origin.
 * desktop_config_from_env validates both variables, startup_config adds context to its error, and
 * startup_config_or_report and run_startup_check turn that into a message on standard error and an
 * exit status.
 */
#include "shell/environment.h"

#include <cstdint>
#include <cstdlib>

#include "base/diag.h"
#include "config/build_config.h"
#include "shell/json_text.h"

namespace bv::shell {
namespace {

// Decodes one UTF-8 sequence starting at `i`; none when the bytes there are not well-formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> decode_at(std::string_view s, size_t i, size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // Worked example: bytes C3 A9 give n 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is
    // at least min 0x80 and so accepted; C0 80 would decode to 0 and fail the check against min.
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is not well-formed.
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  length = n;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    if (!decode_at(s, i, n)) return false;
    i += n;
  }
  return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims white space at both ends of a text that is valid UTF-8 (the callers check that).
std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    auto c = decode_at(s, start, n);
    if (!c || !is_unicode_space(*c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last sequence.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t n = 0;
    auto c = decode_at(s, begin, n);
    // Stops on a last sequence that does not end exactly at `end`, so trimming never cuts into a
    // character.
    if (!c || begin + n != end || !is_unicode_space(*c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// The compiled-in origins are trusted as they stand; a build whose setting does not parse is a
// broken build, reported like any other failure rather than crashing.
Result<net::Url> parse_compiled_origin(const char* origin) {
  auto url = net::Url::parse(origin);
  if (!url) {
    return fail(std::string("The compiled-in website origin is not a URL: ") + origin,
                ErrorCode::invalid_input);
  }
  return url;
}

std::optional<std::string> read_unicode_env(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::string_view environment_word(Environment environment) {
  switch (environment) {
    case Environment::production:
      return "production";
    case Environment::staging:
      return "staging";
    case Environment::local:
      return "local";
  }
  // Reached only for a value outside the three enumerators.
  return "production";
}

std::optional<Environment> parse_environment_word(std::string_view word) {
  if (word == "production") return Environment::production;
  if (word == "staging") return Environment::staging;
  if (word == "local") return Environment::local;
  return std::nullopt;
}

std::optional<std::string> read_process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<net::Url> resolve_site_url(Environment environment, std::string_view local_url) {
  switch (environment) {
    case Environment::production:
      return parse_compiled_origin(build::kProductionOrigin);
    case Environment::staging:
      return parse_compiled_origin(build::kStagingOrigin);
    case Environment::local:
      break;
  }
  // Texts from the developer window arrive as JSON strings and so are valid UTF-8; anything else
  // cannot name a loopback origin anyway.
  if (!is_valid_utf8(local_url)) {
    return fail(std::string(kUnparsableLocalUrlText), ErrorCode::invalid_input);
  }
  // White space the developer typed around the URL is trimmed before parsing, so the stored text
  // may keep it.
  auto url = net::Url::parse(trim_unicode(local_url));
  if (!url) return fail(std::string(kUnparsableLocalUrlText), ErrorCode::invalid_input);
  // Anything beyond scheme, host and port is refused; for example a trailing query such as "?a=1"
  // or any path other than "/" fails even on a loopback host.
  const bool usable = (url->scheme() == "http" || url->scheme() == "https") &&
                      net::is_loopback(*url) && url->username().empty() &&
                      url->password().empty() && !url->query() && !url->fragment() &&
                      !url->has_opaque_path() && url->path() == "/";
  if (!usable) return fail(std::string(kNotLoopbackOriginText), ErrorCode::invalid_input);
  return url;
}

Result<DesktopConfig> desktop_config_from_env(const EnvReader& env) {
  DesktopConfig config;
  // A value that is not valid UTF-8 counts as unset, so it falls back to the default instead of
  // failing.
  const auto env_word = read_unicode_env(env, "BRIVANO_ENV");
  if (env_word) {
    auto parsed = parse_environment_word(*env_word);
    if (!parsed) return fail(std::string(kBadEnvironmentText), ErrorCode::invalid_input);
    config.environment = *parsed;
  }
  const auto local = read_unicode_env(env, "BRIVANO_LOCAL_URL");
  config.local_url = local ? *local : std::string(kDefaultLocalUrl);
  // The local URL is checked whatever the environment, so a bad BRIVANO_LOCAL_URL stops even a
  // production start.
  if (auto checked = resolve_site_url(Environment::local, config.local_url); !checked) {
    return std::unexpected(checked.error());
  }
  // Setting BRIVANO_ENV at all counts, even to "production"; the local URL is compared byte for
  // byte, so surrounding spaces make it count as overridden.
  config.overridden = env_word.has_value() || (local && *local != kDefaultLocalUrl);
  return config;
}

std::string launch_settings_json(const DesktopConfig& config) {
  // Result shape, for example: {"environment":"production","localUrl":"…","overridden":false}.
  std::string out = "{\"environment\":";
  append_json_string(out, environment_word(config.environment));
  out += ",\"localUrl\":";
  append_json_string(out, config.local_url);
  out += ",\"overridden\":";
  out += config.overridden ? "true" : "false";
  out += '}';
  return out;
}

Result<DesktopConfig> startup_config(const EnvReader& env) {
  auto config = desktop_config_from_env(env);
  if (!config)
    return std::unexpected(config.error().context("invalid desktop environment configuration"));
  return config;
}

std::optional<DesktopConfig> startup_config_or_report() {
  auto config = startup_config();
  if (!config) {
    bv::diag("{}", config.error().text);
    return std::nullopt;
  }
  return std::move(*config);
}

// Exit status 0 when the settings are valid, else kFatalExitStatus after the message is written.
int run_startup_check() { return startup_config_or_report() ? 0 : kFatalExitStatus; }

}  // namespace bv::shell
