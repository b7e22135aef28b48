#include "net/tls.h"

#include "base/file.h"

namespace bv::net {

// Debian's ca-certificates bundle: the public web roots the system trusts. The path is fixed at
// build time on purpose; no environment variable or file can point the program elsewhere.
const char* system_ca_bundle_path() { return "/etc/ssl/certs/ca-certificates.crt"; }

Result<std::string> ca_bundle_with(std::string_view extra_pem) {
  auto system = read_file_capped(system_ca_bundle_path(), 16u * 1024 * 1024, {.follow_link = true});
  if (!system) return std::unexpected(system.error().context("Could not read the system roots"));
  std::string bundle = std::move(*system);
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += extra_pem;
  return bundle;
}

}  // namespace bv::net
