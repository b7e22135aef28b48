#pragma once
// The platform's folder picker.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::platform {

// Shows a folder picker with `title` and no other settings, and waits for the user's answer:
// none when the user cancelled, else the chosen folder as a URI ("file:///..." for a local
// folder; a picker served by the desktop may answer with another kind). Called on a blocking
// thread, never on the main thread.
using FolderPicker = std::function<Result<std::optional<std::string>>(const std::string& title)>;

// The local path that a "file:" URI names. Any other URI, or one that names no local path,
// fails with "URL is not a valid path".
[[nodiscard]] Result<std::filesystem::path> local_path_from_uri(std::string_view uri);

}  // namespace bv::platform
