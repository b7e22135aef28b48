#include "lumaret/download_url.h"

namespace lumaret {

bool is_loopback_host(std::string_view) { return false; }

Result<bv::net::Url> check_download_url(std::string_view, std::span<const std::string>) {
  return fail(Error::bad_url("not a URL"));
}

}  // namespace lumaret
