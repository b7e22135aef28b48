// Answers each line on its standard input with the idle time that the Wayland compositor of
// WAYLAND_DISPLAY gives, with notices after the milliseconds of its argument, and the session's
// idle time as the program reads it: "<ms or none> <ms or none>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/linux/wayland_idle.h"
#include "platform/program.h"

namespace {

std::string shown(std::optional<std::chrono::milliseconds> ms) {
  return ms ? std::to_string(ms->count()) : "none";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s GRANULARITY_MS\n", argv[0]);
    return 2;
  }
  bv::platform::WaylandIdle idle(std::chrono::milliseconds(std::atoll(argv[1])));
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << shown(idle.idle_time()) << ' ' << shown(bv::platform::input_idle_time())
              << std::endl;
  }
  return 0;
}
