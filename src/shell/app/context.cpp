/*
 * Builds the application context and runs work on a thread with a chosen stack. create_app_context
 * fills in the main window's spec and decompresses every built-in page once into a shared map.
 * asset_provider turns that map into a lookup closure. run_with_stack starts a named pthread with
 * the requested stack size and joins it before returning.
 */
#include "shell/app/context.h"

#include <pthread.h>

#include <cstring>

#include "config/build_config.h"
#include "shell/permissions.h"
#include "ui/embedded_assets.h"

namespace bv::shell::app {

platform::AssetProvider AppContext::asset_provider() const {
  // The closure holds its own copy of the shared_ptr, so the page map stays alive as long as the
  // provider does. The std::less<> comparator lets a string_view look up a path without building a
  // std::string.
  return [pages = pages](std::string_view path) -> std::optional<platform::OwnAsset> {
    auto it = pages->find(path);
    if (it == pages->end()) return std::nullopt;
    return it->second;
  };
}

Result<AppContext> create_app_context() {
  AppContext context;
  context.app_id = build::kAppIdentifier;
  context.version = build::kVersion;
  context.csp = std::string(kContentSecurityPolicy);

  platform::WindowSpec& main = context.main_window;
  main.label = kMainLabel;
  main.title = kProductName;
  main.page = "/index.html";
  main.width = 1280;
  main.height = 820;
  main.min_width = 900;
  main.min_height = 600;
  main.decorated = false;  // the page draws its own title bar
  main.visible = false;    // start-up shows it
  main.centered = true;
  main.prefer_dark = true;
  main.background = platform::Rgba{14, 15, 15, 255};
  main.prepare_child_view = true;  // the website's view

  auto pages = std::make_shared<std::map<std::string, platform::OwnAsset, std::less<>>>();
  for (const ui::EmbeddedAsset& asset : ui::page_assets()) {
    auto body = ui::decompress(asset);
    // A single page that fails to decompress fails the whole context.
    if (!body) return std::unexpected(body.error());
    (*pages)[std::string(asset.path)] = {std::move(*body), std::string(asset.mime_type)};
  }
  context.pages = std::move(pages);
  return context;
}

Result<void> run_with_stack(const char* name, std::size_t stack_size,
                            const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    return std::unexpected(Error{std::strerror(e), e, ErrorCode::io});
  }
  struct Job {
    const std::function<void()>* work;
    const char* name;
  } job{&work, name};
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attr, stack_size);
  if (e == 0) {
    e = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto* j = static_cast<Job*>(data);
          pthread_setname_np(pthread_self(), j->name);
          (*j->work)();
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  // If setting the stack size failed, e still holds that error and pthread_create was skipped, so
  // no thread is joined.
  if (e != 0) return std::unexpected(Error{std::strerror(e), e, ErrorCode::io});
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace bv::shell::app
