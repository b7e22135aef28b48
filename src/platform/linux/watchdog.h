#pragma once
// The start's watchdog and the program's answer to SIGTERM, on a thread of their own so that they
// work while the main thread is stuck.
//
// A name that no list foresees (a home folder on a network file system that stops answering, a
// pipe that a setting of the user's points at) can hold a blocking call of the toolkit for good.
// Until the start is over, the watchdog samples the program's threads and its child processes a
// few times a second. A thread that has made no progress for 10 s (no context switch, no run
// time, no byte read) while it sleeps in a call on a file, a device or a bus holds the start: the
// main thread itself, a thread the main thread waits for, or a child process (the web engine's)
// at its start. The program then ends with one line that names the file. A read that keeps
// answering, however slowly, and a stall shorter than that never end a start. It reads only
// /proc (and looks at /dev), and opens no user file. The rules themselves are in
// watchdog_rules.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace bv::platform {

struct WatchdogOptions {
  std::string product;  // "{product} could not start: ..."
  int status = 1;       // the exit status of a start that was held
  // How long a thread may sleep on a file without progress before the start ends.
  std::chrono::milliseconds held_for{10000};
};

// Arms the start's watchdog; once, early in main.
void watch_start(WatchdogOptions options);

// The start is over, by whichever way it ends (the main window's page runs, the problem screen is
// shown, the program starts hidden in the tray): waits no longer end the program. Any thread; more
// than one call is harmless.
void start_finished();

// What the start waits on while /proc cannot name it: the main thread idles in its loop for a
// reply, or sleeps in a synchronous call on the session bus. Code on the start's path that waits
// so names what it waits for, for as long as it waits:
//
//   platform::StartWait wait("the secrets service");
//   ... the call, or the whole wait for the reply (the marker may be moved into a callback) ...
//
// A start that has waited on one marker for 10 s ends with one line, "{product} could not start:
// it has waited 12 s for the secrets service, which does not answer". Markers may live on any
// thread and overlap; the oldest is named. Once the start is over (start_finished), or before it
// is armed, a marker ends nothing: it costs a lock, and names the wait in the line of a program
// that does not end after SIGTERM. `what` is a noun phrase that reads after "for". (A synchronous
// call left unnamed is still seen when the main thread polls the bus alone, as "a session
// service".)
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
// its main thread (or a thread it may wait for) waits on, or else the marker it waits under. The
// watchdog's thread reads /proc for that line and never opens a user file, and the line is
// dropped rather than waited for when the standard error stream does not take it.
void on_termination(std::function<void()> ask);

}  // namespace bv::platform
