#include "platform/folder_picker.h"

#include <glib.h>

#include <memory>
#include <string>

namespace bv::platform {

Result<std::filesystem::path> local_path_from_uri(std::string_view uri) {
  const std::string text(uri);
  gchar* host = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> path(
      g_filename_from_uri(text.c_str(), &host, nullptr), &g_free);
  std::unique_ptr<gchar, decltype(&g_free)> host_owner(host, &g_free);
  // A file URI that names another machine is no local path.
  const bool remote = host && std::string_view(host) != "localhost";
  if (!path || remote || path.get()[0] != '/') return fail("URL is not a valid path");
  return std::filesystem::path(path.get());
}

}  // namespace bv::platform
