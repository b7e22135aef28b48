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

// The start is over (the main window's page runs): waits no longer end the program.
void start_finished();

// While `ask` is set, SIGTERM calls it on the watchdog's thread, and it hands the request to the
// main thread. Unset, SIGTERM ends the program at once. Either way, a program that has not ended
// three seconds after SIGTERM ends as SIGTERM ends it by default, with one line naming the file
// its main thread (or a thread it may wait for) waits on.
void on_termination(std::function<void()> ask);

}  // namespace bv::platform
