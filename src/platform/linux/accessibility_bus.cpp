#include "platform/linux/accessibility_bus.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/glib_ptr.h"
#include "base/thread_annotations.h"
#include "platform/linux/watchdog.h"

namespace bv::platform {

struct AccessibilityBusQuestion::State {
  enum class Outcome { asking, address, absent, silent };
  Mutex mutex;
  std::condition_variable_any answered;
  Outcome outcome GUARDED_BY(mutex) = Outcome::asking;
  std::string address GUARDED_BY(mutex);
};

namespace {

using State = AccessibilityBusQuestion::State;
using Outcome = State::Outcome;

bool named(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// On the asking thread: the launcher's answer, or why there is none.
void ask(const std::shared_ptr<State>& state) {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
  Outcome outcome = Outcome::absent;
  std::string address;
  if (bus) {
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(kAccessibilityBusWait).count();
    ReleasedBy<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit), nullptr,
        out(error)));
    if (reply) {
      const gchar* text = nullptr;
      g_variant_get(reply.get(), "(&s)", &text);
      if (text && *text) {
        outcome = Outcome::address;
        address = text;
      }
    } else if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      outcome = Outcome::silent;
    }
    // Any other failure (no launcher on this desktop, one that failed to start) came at once,
    // and comes as fast to the toolkit and the engine: they find no bus, as before.
  }
  {
    MutexLock lock(state->mutex);
    state->outcome = outcome;
    state->address = std::move(address);
  }
  state->answered.notify_all();
}

}  // namespace

AccessibilityBusQuestion::AccessibilityBusQuestion() {
  // A bus named by the session (or by the user): nobody asks the launcher. (An address given to
  // the engine's web processes alone does not keep the engine from asking.)
  if (named("AT_SPI_BUS_ADDRESS")) return;
  state_ = std::make_shared<State>();
  // Detached: a launcher that does not answer keeps the thread until its limit, and the start
  // does not wait for that.
  std::thread([state = state_] { ask(state); }).detach();
}

AccessibilityBusQuestion::~AccessibilityBusQuestion() = default;

std::optional<std::string> AccessibilityBusQuestion::hand_over() {
  if (!state_) return std::nullopt;
  Outcome outcome;
  std::string address;
  {
    StartWait wait("the accessibility bus");
    MutexLock lock(state_->mutex);
    // The call ends by its own limit; a session bus that does not even let the thread connect
    // is given a second more.
    const auto until =
        std::chrono::steady_clock::now() + kAccessibilityBusWait + std::chrono::seconds(1);
    state_->answered.wait_until(lock, until, [this]() NO_THREAD_SAFETY_ANALYSIS {
      return state_->outcome != Outcome::asking;
    });
    outcome = state_->outcome == Outcome::asking ? Outcome::silent : state_->outcome;
    address = state_->address;
  }
  state_.reset();
  switch (outcome) {
    case Outcome::address:
      ::setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
      return std::nullopt;
    case Outcome::silent:
      // A named bus is never asked for: the engine's own process connects to the name and fails
      // at once (nothing but the kernel can answer at /dev/null, and it refuses), its web
      // processes take an empty address for "no bus", and the toolkit's bridge stays off.
      ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/dev/null", 1);
      ::setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      return "The accessibility bus did not answer within " +
             std::to_string(kAccessibilityBusWait.count()) +
             " s; the program goes on without it, and screen readers cannot read its windows.";
    case Outcome::absent:
    case Outcome::asking:
      break;
  }
  return std::nullopt;
}

}  // namespace bv::platform
