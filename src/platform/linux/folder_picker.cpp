#include "platform/folder_picker.h"

#include <glib.h>

#include <string>

#include "base/glib_ptr.h"

namespace bv::platform {

Result<std::filesystem::path> local_path_from_uri(std::string_view uri) {
  const std::string text(uri);
  gchar* host = nullptr;
  GCharPtr path(g_filename_from_uri(text.c_str(), &host, nullptr));
  GCharPtr host_owner(host);
  // A file URI that names another machine is no local path.
  const bool remote = host && std::string_view(host) != "localhost";
  if (!path || remote || path.get()[0] != '/') {
    return fail("URL is not a valid path", ErrorCode::invalid_input);
  }
  return std::filesystem::path(path.get());
}

}  // namespace bv::platform
