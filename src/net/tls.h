#pragma once
// The TLS roots the program trusts: the system's public web roots bundle.
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::net {

// Path of the system bundle of public root certificates (PEM).
[[nodiscard]] const char* system_ca_bundle_path();

// The system bundle followed by `extra_pem`: the trust of a client that adds a test CA.
[[nodiscard]] Result<std::string> ca_bundle_with(std::string_view extra_pem);

}  // namespace bv::net
