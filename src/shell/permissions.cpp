#include "shell/permissions.h"

#include <algorithm>
#include <array>

#include "config/build_config.h"
#include "net/url.h"

namespace bv::shell {
namespace {

constexpr std::array<std::string_view, 17> kProgramCommands = {
    "connect",           "connection_status", "settings",
    "toggle_dev",        "desktop_sign_in",   "desktop_sign_out",
    "desktop_account",   "sync_library",      "sync_select_root",
    "sync_install",      "sync_uninstall",    "sync_cancel",
    "updater_status",    "updater_run_now",   "updater_set_enabled",
    "app_update_status", "app_update_install"};

OriginPattern own_pages() { return {OriginKind::own_pages, "", "", ""}; }

// The website patterns are taken from the compiled-in origins, so a test build that points them
// at loopback servers grants exactly those servers, and a release build exactly its two sites.
OriginPattern site_pattern(const char* origin) {
  auto url = net::Url::parse(origin);
  if (!url || !url->has_host() || url->hostname().empty()) {
    // A broken setting grants nothing rather than something unintended.
    return {OriginKind::site, "", "", ""};
  }
  std::string port = url->port() ? std::to_string(*url->port()) : std::string();
  return {OriginKind::site, url->scheme(), url->hostname(), port};
}

OriginPattern loopback(std::string host) {
  return {OriginKind::loopback_any_port, "http", std::move(host), ""};
}

std::vector<Capability> build_capabilities() {
  const std::vector<std::string> shell_window = {"window:close", "window:minimize",
                                                 "window:start_dragging", "window:toggle_maximize",
                                                 "window:internal_toggle_maximize"};
  std::vector<std::string> website_window;
  for (auto c : kWindowCommands) website_window.emplace_back(c);

  Capability shell{"shell", {"main", "dev"}, {own_pages()}, {}};
  shell.commands = {"connect", "connection_status", "settings", "toggle_dev"};
  shell.commands.insert(shell.commands.end(), shell_window.begin(), shell_window.end());

  Capability website{
      "website",
      {"website-*"},
      {own_pages(), site_pattern(build::kProductionOrigin), site_pattern(build::kStagingOrigin)},
      {}};
  for (size_t i = 4; i < kProgramCommands.size(); ++i) {
    website.commands.emplace_back(kProgramCommands[i]);
  }
  for (auto c : kAutostartCommands) website.commands.emplace_back(c);
  website.commands.insert(website.commands.end(), website_window.begin(), website_window.end());

  Capability preview{"website-preview",
                     {"website-*"},
                     {own_pages(), loopback("localhost"), loopback("127.0.0.1")},
                     website_window};
  return {std::move(shell), std::move(website), std::move(preview)};
}

struct CallerOrigin {
  bool parsed = false;
  std::string scheme;
  std::string host;
  std::string port;  // empty for none or the scheme's default
};

CallerOrigin read_origin(std::string_view text) {
  CallerOrigin out;
  auto url = net::Url::parse(text);
  if (!url || !url->has_host() || url->has_credentials()) return out;
  out.parsed = true;
  out.scheme = url->scheme();
  out.host = url->hostname();
  if (url->port()) out.port = std::to_string(*url->port());
  return out;
}

bool origin_matches(const OriginPattern& pattern, const CallerOrigin& caller) {
  if (!caller.parsed) return false;
  switch (pattern.kind) {
    case OriginKind::own_pages:
      return caller.scheme == "brivano-app" && caller.host == "localhost" && caller.port.empty();
    case OriginKind::site:
      return !pattern.host.empty() && caller.scheme == pattern.scheme &&
             caller.host == pattern.host && caller.port == pattern.port;
    case OriginKind::loopback_any_port:
      return caller.scheme == pattern.scheme && caller.host == pattern.host;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> program_commands() { return kProgramCommands; }

std::string permission_name(bool allow, std::string_view command) {
  std::string out = allow ? "allow-" : "deny-";
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

std::vector<std::string> program_permission_set() {
  std::vector<std::string> out;
  for (auto c : kProgramCommands) {
    out.push_back(permission_name(true, c));
    out.push_back(permission_name(false, c));
  }
  return out;
}

const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> all = build_capabilities();
  return all;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last star: linear in practice, no recursion.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == label[s]) {
      ++p, ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> check_permission(std::string_view command, std::string_view label,
                              std::string_view origin) {
  const CallerOrigin caller = read_origin(origin);
  for (const auto& capability : capabilities()) {
    if (std::find(capability.commands.begin(), capability.commands.end(), command) ==
        capability.commands.end()) {
      continue;
    }
    const bool label_ok = std::any_of(capability.labels.begin(), capability.labels.end(),
                                      [&](const auto& p) { return label_matches(p, label); });
    if (!label_ok) continue;
    if (std::any_of(capability.origins.begin(), capability.origins.end(),
                    [&](const auto& o) { return origin_matches(o, caller); })) {
      return {};
    }
  }
  return fail("Command " + std::string(command) + " not allowed by ACL", ErrorCode::refused);
}

}  // namespace bv::shell
