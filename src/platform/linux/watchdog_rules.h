#pragma once
// What the start's watchdog decides, apart from where its facts come from: it is given samples
// of the program's threads, of its child processes and of its open files, taken one after the
// other, and answers whether the start is held and by what. It reads nothing itself, so the rules
// can be driven from a table of samples.
//
// Progress, never the text of a call, tells a held thread from a slow one: a thread whose context
// switches, run time and bytes read are all unchanged between two samples has not moved; one that
// sleeps in a call on a file, a device or a bus without moving for `held_for` holds the start. A
// read that keeps answering, however slowly, moves every time it answers; a stall that ends before
// `held_for` ends nothing. The watchdog samples often enough (a few times a second) that a start
// held for good ends well within 15 s of the hold's beginning.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bv::platform::watchdog {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kHeldFor{10000};

// How a call names the file it works on.
enum class Names {
  path0,        // a path in its first argument, from the working folder
  path1,        // a path in its second argument, from the working folder
  dirfd_path1,  // a folder's descriptor, then a path (empty with AT_EMPTY_PATH: the descriptor)
  fd0,          // a descriptor in its first argument
};

struct FileCall {
  const char* verb;  // "open", "read", ...: "it has waited 12 s to {verb} {file}"
  Names names;
  int flags_arg = -1;  // where AT_EMPTY_PATH may be, for dirfd_path1
};

// The calls that wait on a file, a device or a bus, as the thread's call number and arguments
// show them; nothing for any other call (a lock on a descriptor is one only when it waits).
[[nodiscard]] std::optional<FileCall> file_call(long nr, const std::array<std::uint64_t, 6>& args);

// The calls in which a loop waits for its next event: a thread there is free.
[[nodiscard]] bool idle_call(long nr);

// What a thread has done so far; any change is progress.
struct Progress {
  std::uint64_t switches = 0;  // times it was put on a processor
  std::uint64_t run_ns = 0;
  std::uint64_t rchar = 0;  // bytes read, every kind of file
  bool operator==(const Progress&) const = default;
};

struct ThreadSample {
  int tid = 0;
  char state = 'R';     // as /proc shows it: R runs, S sleeps, D sleeps without signals...
  bool running = true;  // no call to judge (it runs, or /proc would not say)
  long nr = -1;         // the call it sleeps in; -1 with state D is a fault on a mapped file
  std::array<std::uint64_t, 6> args{};
  // The file the call works on, as the source found it: a path, "pipe:[7]" and the like for a
  // descriptor without one, "" when it could not tell. For a fault, the mapped files it may be.
  std::string target;
  Progress progress;
};

struct ProcessSample {
  int pid = 0;
  std::string name;  // its command name
  bool own = false;  // the program itself (its main thread has tid == pid); else a child of it
  std::vector<ThreadSample> threads;
};

struct FdSample {
  int fd = 0;
  std::string path;       // what the descriptor's link says
  std::uint64_t pos = 0;  // its offset: how far a regular file was read
  bool device = false;    // a character device
};

struct WaitSample {
  std::string what;  // "the secrets service"
  Clock::time_point since;
};

struct Sample {
  Clock::time_point at;
  std::vector<ProcessSample> processes;  // the program's own, and its children
  std::uint64_t rchar = 0;               // bytes the program has read, all threads
  bool fds_sampled = false;              // `fds` was looked at this time
  std::vector<FdSample> fds;
  std::vector<WaitSample> waits;  // what code on the start's path said it waits for
};

// The rules over the samples of one start; the first sample is taken as it is armed.
class Guard {
 public:
  explicit Guard(std::chrono::milliseconds held_for = kHeldFor) : held_for_(held_for) {}

  // What holds the start, as the end of "{product} could not start: ...", once it is held.
  [[nodiscard]] std::optional<std::string> step(const Sample& sample);

 private:
  struct Track {
    Progress progress;
    Clock::time_point since;  // the first sample that showed `progress`
  };
  struct Held {
    const ProcessSample* process;
    const ThreadSample* thread;
    Clock::duration for_;
  };

  std::optional<Clock::duration> held(const ProcessSample& p, const ThreadSample& t,
                                      Clock::time_point now) const;
  std::optional<std::string> endless(const Sample& sample);

  std::chrono::milliseconds held_for_;
  bool first_ = true;
  std::map<std::pair<int, int>, Track> tracks_;
  // The endless-device rule.
  std::set<std::string> armed_devices_;  // devices open as the start was armed
  std::uint64_t last_rchar_ = 0;
  std::map<int, FdSample> last_fds_;
  bool last_fds_sampled_ = false;
  int streak_ = 0;
  std::uint64_t streak_bytes_ = 0;
  std::set<std::string> streak_devices_;
};

// What the program waits on now, without a judgement of time (for the line of a program that did
// not end after SIGTERM): the file its main thread waits on, or else another of its threads;
// else what code said it waits for, or a service it calls. "to open /x", "for the secrets service".
[[nodiscard]] std::optional<std::string> waited_on(const Sample& sample);

}  // namespace bv::platform::watchdog
