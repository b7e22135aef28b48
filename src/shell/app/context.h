#pragma once
// The application context: the configuration compiled into the program and its own pages, ready
// to serve. Created once at start-up on a thread of its own (see run_with_stack).
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/web_shell.h"

namespace bv::shell::app {

inline constexpr const char* kProductName = "Brivano Vesk";
// The name of the system package that installs the program (packaging/CMakeLists.txt).
inline constexpr const char* kPackageName = "brivano-vesk";
inline constexpr const char* kDescription = "The Brivano Vesk desktop wrapper";
inline constexpr const char* kMainLabel = "main";

struct AppContext {
  std::string app_id;
  std::string version;
  platform::WindowSpec main_window;
  std::string csp;
  // The own pages by path, decompressed once; shared with the web-view shell's scheme handler.
  std::shared_ptr<const std::map<std::string, platform::OwnAsset, std::less<>>> pages;

  [[nodiscard]] platform::AssetProvider asset_provider() const;
};

// Fails when a built-in page cannot be unpacked.
[[nodiscard]] Result<AppContext> create_app_context();

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `work` on a new thread named `name` with a stack of `stack_size` bytes and waits for it.
// Fails only when that thread cannot be started.
[[nodiscard]] Result<void> run_with_stack(const char* name, std::size_t stack_size,
                                          const std::function<void()>& work);

}  // namespace bv::shell::app
