// Another program on a Wayland desktop, for the end-to-end tests: it asks the compositor for an
// activation token (xdg_activation_v1), as a launcher or a browser does before it starts a program,
// and prints it on standard output. Exits 1 when the compositor has no activation protocol.
//
// The request names no input event: the launchers of a desktop add the serial of the click that
// started them, which a test display without input devices has none of.
#include <wayland-client.h>
#include <xdg-activation-v1-client-protocol.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

xdg_activation_v1* activation = nullptr;
std::string token;
bool done = false;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    activation = static_cast<xdg_activation_v1*>(
        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

void on_done(void*, xdg_activation_token_v1*, const char* given) {
  token = given;
  done = true;
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener registry_listener = {on_global, on_global_remove};
  wl_registry_add_listener(registry, &registry_listener, nullptr);
  wl_display_roundtrip(display);
  if (!activation) {
    std::fprintf(stderr, "the compositor has no xdg_activation_v1\n");
    return 1;
  }
  xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
  static const xdg_activation_token_v1_listener token_listener = {on_done};
  xdg_activation_token_v1_add_listener(request, &token_listener, nullptr);
  xdg_activation_token_v1_set_app_id(request, "bv-e2e-activation-token");
  xdg_activation_token_v1_commit(request);
  while (!done && wl_display_dispatch(display) != -1) {
  }
  std::printf("%s\n", token.c_str());
  xdg_activation_token_v1_destroy(request);
  xdg_activation_v1_destroy(activation);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return done ? 0 : 1;
}
