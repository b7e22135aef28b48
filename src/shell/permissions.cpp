/*
 * Decides who may call which desktop command. The three capabilities are built once from the
 * compiled-in origins and the command table. check_permission passes a call when a single
 * capability lists the command, has a label glob matching the caller's web view label and an
 * origin pattern matching the parsed caller origin. check_connection_site narrows the origin to
 * the one site of an environment. The permission names are derived from the program's own
 * commands.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "config/build_config.h"
#include "net/url.h"
#include "shell/invoke.h"

namespace bv::shell {
namespace {

// Its fields stay empty: origin_matches checks own pages against a fixed scheme and host.
OriginPattern own_pages() { return {OriginKind::own_pages, "", "", ""}; }

// The website patterns are taken from the compiled-in origins, so a test build that points them
// at loopback servers grants exactly those servers, and a release build exactly its two sites.
OriginPattern site_pattern(const char* origin) {
  auto url = net::Url::parse(origin);
  // An empty host makes the site branch of origin_matches false for every caller.
  if (!url || !url->has_host() || url->hostname().empty()) {
    // A broken setting grants nothing rather than something unintended.
    return {OriginKind::site, "", "", ""};
  }
  std::string port = url->port() ? std::to_string(*url->port()) : std::string();
  return {OriginKind::site, url->scheme(), url->hostname(), port};
}

OriginPattern loopback(std::string host) {
  // No port is stored because loopback_any_port never compares ports.
  return {OriginKind::loopback_any_port, "http", std::move(host), ""};
}

std::vector<Capability> build_capabilities() {
  Capability shell{"shell", {"main", "dev"}, {own_pages()}, {}};
  Capability website{
      "website",
      {"website-*"},
      {own_pages(), site_pattern(build::kProductionOrigin), site_pattern(build::kStagingOrigin)},
      {}};
  Capability preview{"website-preview",
                     {"website-*"},
                     {own_pages(), loopback("localhost"), loopback("127.0.0.1")},
                     {}};
  // One row can join several capabilities, by its caller flags; each list keeps table order.
  for (const CommandSpec& row : command_table()) {
    if (row.callers.shell) shell.commands.emplace_back(row.name);
    if (row.callers.website) website.commands.emplace_back(row.name);
    if (row.callers.preview) preview.commands.emplace_back(row.name);
  }
  return {std::move(shell), std::move(website), std::move(preview)};
}

// Every refusal, unknown commands included, has this same text.
std::unexpected<Error> not_allowed(std::string_view command) {
  return fail("Command " + std::string(command) + " not allowed by ACL", ErrorCode::refused);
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

std::vector<std::string_view> program_commands() {
  std::vector<std::string_view> out;
  for (const CommandSpec& row : command_table()) {
    if (is_program_command(row)) out.push_back(row.name);
  }
  return out;
}

std::string permission_name(bool allow, std::string_view command) {
  std::string out = allow ? "allow-" : "deny-";
  // Underscores become hyphens: sync_select_root gives "allow-sync-select-root".
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

std::vector<std::string> program_permission_set() {
  std::vector<std::string> out;
  for (auto c : program_commands()) {
    out.push_back(permission_name(true, c));
    out.push_back(permission_name(false, c));
  }
  return out;
}

const std::vector<Capability>& capabilities() {
  // A function-local static is built once, on the first call, with thread-safe initialisation.
  static const std::vector<Capability> all = build_capabilities();
  return all;
}

// Example "a*b*c" on "aXbYbZc": each mismatch after the last star restarts matching one character
// later (mark 2, then 4, 5, 6) until "c" meets the final "c".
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
    // Label and origin must match in the same capability: "main" with a website origin fails,
    // because only "website" lists that origin and its labels need "website-".
    const bool label_ok = std::any_of(capability.labels.begin(), capability.labels.end(),
                                      [&](const auto& p) { return label_matches(p, label); });
    if (!label_ok) continue;
    if (std::any_of(capability.origins.begin(), capability.origins.end(),
                    [&](const auto& o) { return origin_matches(o, caller); })) {
      return {};
    }
  }
  return not_allowed(command);
}

Result<void> check_connection_site(std::string_view command, std::string_view origin,
                                   Environment connection) {
  // The local environment has no site, so every call is refused.
  const char* site = connection == Environment::production ? build::kProductionOrigin
                     : connection == Environment::staging  ? build::kStagingOrigin
                                                           : nullptr;
  if (site && origin_matches(site_pattern(site), read_origin(origin))) return {};
  return not_allowed(command);
}

}  // namespace bv::shell
