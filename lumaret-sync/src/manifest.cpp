#include "lumaret/manifest.h"

namespace lumaret {

std::string_view method_name(Method method) {
  return method == Method::Store ? "store" : "deflate";
}

bv::Result<Manifest> parse_manifest(std::string_view) { return bv::fail("not implemented"); }

std::string write_manifest(const Manifest&) { return {}; }

}  // namespace lumaret
