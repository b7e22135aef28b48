#pragma once
// The start's watchdog and the program's answer to SIGTERM, on a thread of their own so that they
// work while the main thread is stuck.
//
// A name that no list foresees (a home folder on a network file system that stops answering, a
// pipe that a setting of the user's points at) can hold a blocking call of the toolkit for good.
// Until the main window's page runs, the watchdog looks at what the threads wait in: when the main
// thread has been held for a while, by a call on a file or by another thread held on one, the
// program ends with one line that names the file. It reads only /proc, and opens no user file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace bv::platform {

struct WatchdogOptions {
  std::string product;  // "{product} could not start: ..."
  int status = 1;       // the exit status of a start that was held
  // How long one call may hold the main thread before the start ends.
  std::chrono::milliseconds held_for{4000};
};

// Arms the start's watchdog; once, early in main.
void watch_start(WatchdogOptions options);

// The start is over, by whichever way it ends (the main window's page runs, the problem screen is
// shown, the program starts hidden in the tray): waits no longer end the program. Any thread; more
// than one call is harmless.
void start_finished();

// What the start waits on while /proc shows nothing held: the main thread idles in its loop for a
// reply, or sleeps in a synchronous call on the session bus (which polls a context of its own).
// Code on the start's path that waits so names what it waits for, for as long as it waits:
//
//   platform::StartWait wait("the secrets service");
//   ... the call, or the whole wait for the reply (the marker may be moved into a callback) ...
//
// A start that has waited on one marker for 10 s ends with one line, "{product} could not start:
// it has waited 12 s for the secrets service, which does not answer". Markers may live on any
// thread and overlap; the oldest is named. Once the start is over (start_finished), or before it
// is armed, a marker costs a lock and nothing more, so it may stay around calls made later too.
// `what` is a noun phrase that reads after "for".
class StartWait {
 public:
  explicit StartWait(std::string what);
  ~StartWait();
  StartWait(StartWait&& other) noexcept;
  StartWait& operator=(StartWait&& other) noexcept;
  StartWait(const StartWait&) = delete;
  StartWait& operator=(const StartWait&) = delete;

 private:
  std::uint64_t id_ = 0;  // 0: moved from
};

// While `ask` is set, SIGTERM calls it on the watchdog's thread, and it hands the request to the
// main thread. Unset, SIGTERM ends the program at once. Either way, a program that has not ended
// three seconds after SIGTERM ends as SIGTERM ends it by default, with one line naming the file
// its main thread (or a thread it may wait for) waits on.
void on_termination(std::function<void()> ask);

}  // namespace bv::platform
