#pragma once
// Who may call which desktop command: the program's permission set, the three capabilities (built
// from the rows of the command table), and the check made for every invocation before any command
// runs. The check trusts only what the
// bridge establishes itself: the calling web view's label and the true origin of the calling frame.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/environment.h"

namespace bv::shell {

// The origin of the program's own pages. Only the shell's own scheme has it: website web views
// live in a web context that cannot load that scheme, so no remote page can claim it.
inline constexpr std::string_view kOwnPagesOrigin = "brivano-app://localhost";

// The content security policy of the program's own pages (sent as a response header).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

// The program's own commands, in table order (the rows of invoke.h that are not the
// platform's).
[[nodiscard]] std::vector<std::string_view> program_commands();

// "allow-sync-select-root" for `sync_select_root`.
[[nodiscard]] std::string permission_name(bool allow, std::string_view command);
// The program's own permission set: allow- and deny- for each of its own commands.
[[nodiscard]] std::vector<std::string> program_permission_set();

enum class OriginKind {
  own_pages,         // kOwnPagesOrigin
  site,              // scheme, host and port of a compiled-in website origin; any path
  loopback_any_port  // "http://" + host + any port (or none); any path
};

struct OriginPattern {
  OriginKind kind;
  std::string scheme;  // site and loopback_any_port
  std::string host;    // site and loopback_any_port
  std::string port;    // site only: decimal, empty for the scheme's default
};

struct Capability {
  std::string identifier;
  std::vector<std::string> labels;  // glob patterns, `*` matches any run of characters
  std::vector<OriginPattern> origins;
  std::vector<std::string> commands;
};

// "shell", "website", "website-preview", built from the compiled-in origins.
[[nodiscard]] const std::vector<Capability>& capabilities();

// `*` matches any run of characters (the empty run included); everything else matches itself.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

// The permission check. `origin` is the calling frame's origin as the bridge established it: its
// serialised origin, or a URL of that frame (only its scheme, host and port count). Refuses with
// "Command <name> not allowed by ACL", unknown commands included.
[[nodiscard]] Result<void> check_permission(std::string_view command, std::string_view label,
                                            std::string_view origin);

// The check of a command that acts for the connection's environment: the calling frame's origin
// (as for check_permission) must be that environment's compiled-in site. The `local` environment
// has no such site. Refuses with the same text as check_permission.
[[nodiscard]] Result<void> check_connection_site(std::string_view command, std::string_view origin,
                                                 Environment connection);

}  // namespace bv::shell
