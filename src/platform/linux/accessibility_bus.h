#pragma once
// The session's accessibility bus, as the toolkit and the web engine find it. Both ask its
// launcher on the session bus for the bus's address, synchronously, on the main thread: the
// engine as it starts its first web process (with a 30 s limit), the toolkit's bridge for screen
// readers as it starts (with D-Bus's 25 s). A launcher that has taken its name and never answers
// would hold the window that long, and the engine's page for good.
//
// So the program asks first, on a thread of its own and with a short limit, while the start goes
// on, and hands the answer to both through the environment they read before they ask:
// AT_SPI_BUS_ADDRESS when the bus answered (screen readers then work as before), and addresses
// that fail at once, with the toolkit's bridge switched off, when it did not answer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace bv::platform {

// How long the launcher has to answer.
inline constexpr std::chrono::seconds kAccessibilityBusWait{5};

class AccessibilityBusQuestion {
 public:
  // Starts asking, unless the environment names the bus already (or says there is none).
  AccessibilityBusQuestion();
  ~AccessibilityBusQuestion();
  AccessibilityBusQuestion(const AccessibilityBusQuestion&) = delete;
  AccessibilityBusQuestion& operator=(const AccessibilityBusQuestion&) = delete;

  // Waits for the answer (kAccessibilityBusWait and a little more at most) and sets the
  // environment by it. Returns the line to write when the bus did not answer. Call before the
  // toolkit starts, while no other thread reads the environment.
  [[nodiscard]] std::optional<std::string> hand_over();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bv::platform
