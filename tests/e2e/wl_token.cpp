// Prints an activation token of the Wayland compositor of WAYLAND_DISPLAY, as a launcher asks
// one for the program it starts (with no input event of its own behind it), and ends. A
// compositor without xdg_activation_v1, or one that does not answer, ends it with status 1.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/e2e/xdg-activation-v1-client.h"

namespace {

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    *static_cast<xdg_activation_v1**>(data) = static_cast<xdg_activation_v1*>(
        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kRegistry{.global = on_global, .global_remove = on_global_remove};

constexpr xdg_activation_token_v1_listener kToken{
    .done = [](void* data, xdg_activation_token_v1*, const char* token) {
      *static_cast<std::string*>(data) = token;
    }};

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wl-token: no Wayland display\n");
    return 1;
  }
  xdg_activation_v1* activation = nullptr;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &activation);
  if (wl_display_roundtrip(display) < 0 || !activation) {
    std::fprintf(stderr, "wl-token: the compositor has no xdg_activation_v1\n");
    return 1;
  }
  std::string token;
  xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
  xdg_activation_token_v1_add_listener(request, &kToken, &token);
  // The application the token is for, when given.
  if (argc > 1) xdg_activation_token_v1_set_app_id(request, argv[1]);
  xdg_activation_token_v1_commit(request);
  while (token.empty() && wl_display_dispatch(display) >= 0) {
  }
  if (token.empty()) {
    std::fprintf(stderr, "wl-token: no token\n");
    return 1;
  }
  std::printf("%s\n", token.c_str());
  xdg_activation_token_v1_destroy(request);
  xdg_activation_v1_destroy(activation);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
