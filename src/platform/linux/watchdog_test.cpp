/*
 * Tests the watchdog's rules by feeding a `watchdog::Guard` one made-up `Sample` of the program's
 * threads and children every `every_ms`, and checking at which sample it ends the start and the
 * reason it gives. Other tests check the pure helpers directly: `file_call`, which sorts system
 * calls into the verbs the reasons use, and `waited_on`, which names what the program waits on.
 * The `Watchdog` tests arm the real watchdog with `watch_start` in this process or in a death
 * test's child. They hold it on real pipes and sockets and check its exit status and the first
 * line it writes.
 */
#include "platform/linux/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/watchdog_rules.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watchdog::Clock;
using watchdog::FdSample;
using watchdog::ProcessSample;
using watchdog::Progress;
using watchdog::Sample;
using watchdog::ThreadSample;

// The program's process id in every sample; a thread whose tid equals it is the main thread, and
// `kPid + n` are its workers or child processes.
constexpr int kPid = 100;

// A thread blocked in system call `nr` on `target`, not running, in state `state`. The progress
// counters are copied as given, so a scene that passes the same value at every `ms` shows a thread
// that does not move, and one that passes values growing with `ms` shows a thread that does.
ThreadSample in_call(int tid, long nr, std::string target, Progress progress = {},
                     char state = 'S') {
  ThreadSample t;
  t.tid = tid;
  t.state = state;
  t.running = false;
  t.nr = nr;
  t.args = {9};  // a descriptor of the program's own, past the standard streams
  t.target = std::move(target);
  t.progress = progress;
  return t;
}

// A thread executing code rather than waiting in a call; only tid and progress are set, and every
// other field keeps its default.
ThreadSample running(int tid, Progress progress) {
  ThreadSample t;
  t.tid = tid;
  t.progress = progress;
  return t;
}

// The program's threads (and children) at `ms` after arming, for every sample until `until_ms`,
// one sample every 250 ms as the watchdog takes them.
using Scene = std::function<Sample(int ms)>;

// One sample of the program's own process, stamped `ms` after the clock's epoch, so `ms == 0` is
// the arming. The third field is true here; the child processes the cases add pass false.
Sample own(int ms, std::vector<ThreadSample> threads) {
  Sample s;
  s.at = Clock::time_point(std::chrono::milliseconds(ms));
  s.processes.push_back(ProcessSample{kPid, "brivano-vesk", true, std::move(threads)});
  return s;
}

// Where `run` stopped: the sample time that ended the start and the reason the guard returned.
struct Ended {
  int at_ms;
  std::string why;
};

// One guard sees every sample in order, from 0 to `until_ms` inclusive. With the defaults that is
// 81 samples (0, 250, …, 20000); with `every_ms` 11000 only 0 and 11000 are taken, as in the case
// where the watchdog itself was held. The first reason ends the run.
std::optional<Ended> run(const Scene& scene, int until_ms = 20000, int every_ms = 250) {
  watchdog::Guard guard;
  for (int ms = 0; ms <= until_ms; ms += every_ms) {
    if (auto why = guard.step(scene(ms))) return Ended{ms, *why};
  }
  return std::nullopt;
}

// The tail the guard appends to a reason about a call held on a path; the page-fault case below
// shows a reason without it.
const std::string kHolds =
    " (a pipe or a device there, or a file system that does not answer, holds it)";

// Each scene shows the same held state at every sample, so the end's time shows the guard's
// ten-second limit. A service wait begun at 1000 ms ends at 11000 ms instead, ten seconds after
// its own start.
TEST(WatchdogRules, AThreadHeldWithoutProgressEndsTheStartAfterTenSecondsNamingItsFile) {
  struct Case {
    const char* name;
    Scene scene;
    int every_ms;
    int at_ms;
    std::string why;
  };
  const Case cases[] = {
      {"the main thread opens a pipe that has no writer",
       [](int ms) { return own(ms, {in_call(kPid, SYS_openat, "/home/u/pipe", {5, 70, 900})}); },
       250, 10000, "it has waited 10 s to open /home/u/pipe" + kHolds},
      {"fstat as this C library makes it, on a held descriptor",
       [](int ms) {
         // State 'D' with a descriptor argument: the reason names the descriptor's file rather
         // than a path argument.
         auto t = in_call(kPid, SYS_newfstatat, "/home/u/gone/x", {5, 70, 900}, 'D');
         // Descriptor 7, an empty path, and AT_EMPTY_PATH at index 3, where `file_call` says
         // newfstatat keeps its flags.
         t.args = {7, 0, 0, AT_EMPTY_PATH};
         return own(ms, {t});
       },
       250, 10000, "it has waited 10 s to look at /home/u/gone/x" + kHolds},
      {"the main thread waits for a worker held on a file",
       [](int ms) {
         return own(ms, {in_call(kPid, SYS_futex, "", {9, 80, 100}),
                         in_call(kPid + 1, SYS_read, "/home/u/.config/x", {3, 10, 0}),
                         in_call(kPid + 2, SYS_poll, "", {1, 1, 0})});
       },
       250, 10000, "it has waited 10 s to read /home/u/.config/x" + kHolds},
      {"a fault on a file mapped from a file system that stopped answering",
       [](int ms) {
         // Call number -1 in state 'D' with a target: a thread in no system call but waiting for a
         // mapped file, which the reason words as "a page of" with its own suffix.
         return own(
             ms, {in_call(kPid, -1, "/home/u/.cache/fontconfig/a-le64.cache-9", {2, 2, 2}, 'D')});
       },
       250, 10000,
       "it has waited 10 s for a page of /home/u/.cache/fontconfig/a-le64.cache-9 (a file system "
       "that does not answer holds it)"},
      {"the watchdog itself was held: the first sample after the gap ends it",
       [](int ms) { return own(ms, {in_call(kPid, SYS_openat, "/home/u/pipe", {5, 70, 900})}); },
       11000, 11000, "it has waited 11 s to open /home/u/pipe" + kHolds},
      {"a web process held at its start, the main thread waiting in its loop",
       [](int ms) {
         // The first progress counter grows with `ms`, so the main thread's loop moves; only the
         // network child process is held, and the reason names it as such.
         Sample s = own(ms, {in_call(kPid, SYS_poll, "", {50u + ms, 9, 9})});
         s.processes.push_back(
             ProcessSample{kPid + 7,
                           "WebKitNetworkPr",
                           false,
                           {in_call(kPid + 7, SYS_openat,
                                    "/home/u/.cache/p/WebKitCache/Version 17/salt", {4, 4, 4})}});
         return s;
       },
       250, 10000,
       "its network process has waited 10 s to open /home/u/.cache/p/WebKitCache/Version 17/salt" +
           kHolds},
      {"a synchronous call on the bus that is not answered",
       [](int ms) {
         // poll on one socket (nfds 1) with a timeout is taken as a synchronous bus call. Contrast
         // the loop with three descriptors in the next test, which never ends the start.
         auto t = in_call(kPid, SYS_poll, "socket:[4711]", {7, 7, 7});
         t.args = {0x7ffc0000, 1, 25000};
         return own(ms, {t});
       },
       250, 10000, "it has waited 10 s for a session service, which does not answer"},
      {"a web process's synchronous call, its reply awaited through another thread",
       [](int ms) {
         Sample s = own(ms, {in_call(kPid, SYS_poll, "", {50u + ms, 9, 9})});
         // A web child waiting in ppoll on one eventfd is counted the same way as a session
         // service call.
         auto t = in_call(kPid + 7, SYS_ppoll, "anon_inode:[eventfd]", {4, 4, 4});
         t.args = {0x7ffc0000, 1};
         s.processes.push_back(ProcessSample{kPid + 7, "WebKitWebProces", false, {t}});
         return s;
       },
       250, 10000, "its web process has waited 10 s for a session service, which does not answer"},
      {"code on the start's path waits for a service that does not answer",
       [](int ms) {
         Sample s = own(ms, {in_call(kPid, SYS_poll, "", {50u + ms, 9, 9})});
         // A wait that code on the start's path announced, begun at 1000 ms, so its ten seconds
         // run out at the 11000 ms sample.
         s.waits.push_back({"the secrets service", Clock::time_point(1000ms)});
         return s;
       },
       250, 11000, "it has waited 10 s for the secrets service, which does not answer"},
  };
  // SCOPED_TRACE puts the case's name into every failure message below it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended = run(c.scene, 20000, c.every_ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at_ms, c.at_ms);
    EXPECT_EQ(ended->why, c.why);
  }
}

// Each scene either keeps moving or stays still for less than ten seconds, so no run of 20 s
// returns an end.
TEST(WatchdogRules, WaitsThatMoveOrEndInTimeNeverEndTheStart) {
  struct Case {
    const char* name;
    Scene scene;
  };
  const Case cases[] = {
      // Every 8 KiB answers in 0.3 s: the same call line each time, but it moves.
      {"a slow file that keeps answering",
       [](int ms) {
         // Progress steps every 300 ms. The samples at 0 and 250 both show 0 answers, then 500
         // shows 1 and 750 shows 2. A stretch without change never lasts close to ten seconds.
         const std::uint64_t answers = static_cast<std::uint64_t>(ms / 300);
         return own(ms, {in_call(kPid, SYS_read, "/home/u/.config/fontconfig/fonts.conf",
                                 {10 + answers, 100 + answers, answers * 8192})});
       }},
      {"a pipe fed one byte every 100 ms",
       [](int ms) {
         // One step per 100 ms, so every 250 ms sample differs from the one before.
         const std::uint64_t bytes = static_cast<std::uint64_t>(ms / 100);
         return own(ms, {in_call(kPid, SYS_read, "/home/u/pipe", {bytes, bytes, bytes})});
       }},
      {"one call that answers after 6 s, then another of 6 s",
       [](int ms) {
         // 0 until 6000 ms, 1 until 12000, then 2. The longest unchanged stretch is the last, from
         // 12000 to 20000 ms, which is 8 s.
         const std::uint64_t answered = ms >= 6000 ? (ms >= 12000 ? 2 : 1) : 0;
         return own(
             ms, {in_call(kPid, SYS_openat, "/usr/share/icons/x", {answered, answered, 0}, 'D')});
       }},
      {"a worker held while the main thread waits in its loop",
       [](int ms) {
         // The worker's open never moves, but the main thread sits in its poll loop, so nothing
         // ends the start.
         return own(ms, {in_call(kPid, SYS_poll, "", {1, 1, 1}),
                         in_call(kPid + 1, SYS_openat, "/home/u/pipe", {1, 1, 1})});
       }},
      {"the main thread waits on a lock, no thread on a file",
       [](int ms) {
         // The main thread on a futex with no other thread in a file's call gives the guard
         // nothing held to name.
         return own(ms, {in_call(kPid, SYS_futex, "", {1, 1, 1}),
                         running(kPid + 1, {static_cast<std::uint64_t>(ms), 1, 1})});
       }},
      {"a socket or an unnamed pipe is the program's own",
       [](int ms) {
         // Anonymous sockets and pipes carry these bracketed targets rather than a path, and they
         // are the program's own.
         return own(ms, {in_call(kPid, SYS_read, "socket:[77]", {1, 1, 1}),
                         in_call(kPid + 1, SYS_read, "pipe:[78]", {1, 1, 1})});
       }},
      {"a read of a terminal at the standard input, and a loop polling several descriptors",
       [](int ms) {
         auto loop = in_call(kPid + 1, SYS_poll, "", {1, 1, 1});
         // Three descriptors polled: an event loop, not the one-socket synchronous call.
         loop.args = {0x7ffc0000, 3};
         auto stdin_read = in_call(kPid, SYS_read, "/dev/pts/0", {1, 1, 1});
         // Descriptor 0, the standard input, read from a terminal.
         stdin_read.args = {0};
         Sample s = own(ms, {stdin_read});
         s.processes.push_back(ProcessSample{kPid + 1, "WebKitWebProces", false, {loop}});
         return s;
       }},
      {"a lock that does not wait",
       [](int ms) {
         auto t = in_call(kPid, SYS_fcntl, "/home/u/x", {1, 1, 1});
         // F_GETFL does not wait, unlike the F_SETLKW and F_OFD_SETLKW commands listed as "lock"
         // below.
         t.args = {4, F_GETFL};
         return own(ms, {t});
       }},
      {"a service that answers after 9 s",
       [](int ms) {
         Sample s = own(ms, {in_call(kPid, SYS_poll, "", {1u + ms, 9, 9})});
         // Announced from time 0 and withdrawn before 9000 ms, so it never reaches ten seconds.
         if (ms < 9000) s.waits.push_back({"the accessibility bus", Clock::time_point()});
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended = run(c.scene);
    EXPECT_FALSE(ended) << ended->why;
  }
}

// `file_call` maps a call number and its six arguments to the verb the reason uses, or to none for
// calls that are not on a file. fcntl depends on its command argument.
TEST(WatchdogRules, TheCallsThatWaitOnAFile) {
  using Args = std::array<std::uint64_t, 6>;
  struct Case {
    long nr;
    Args args;
    const char* verb;  // nullptr: not a file's call
  };
  const Case cases[] = {
      {SYS_openat, {}, "open"},
      {SYS_newfstatat, {}, "look at"},
      {SYS_statx, {}, "look at"},
      {SYS_fgetxattr, {}, "look at"},
      {SYS_lgetxattr, {}, "look at"},
      {SYS_close, {}, "close"},
      {SYS_fsync, {}, "write"},
      {SYS_fdatasync, {}, "write"},
      {SYS_flock, {}, "lock"},
      {SYS_fcntl, {3, F_SETLKW}, "lock"},
      {SYS_fcntl, {3, F_OFD_SETLKW}, "lock"},
      {SYS_fcntl, {3, F_SETLK}, nullptr},
      {SYS_inotify_add_watch, {}, "watch"},
      {SYS_getdents64, {}, "list"},
      {SYS_futex, {}, nullptr},
      {SYS_ppoll, {}, nullptr},
      {SYS_write, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nr);
    const auto call = watchdog::file_call(c.nr, c.args);
    ASSERT_EQ(call.has_value(), c.verb != nullptr);
    if (call) {
      EXPECT_STREQ(call->verb, c.verb);
    }
  }
  // An empty path with AT_EMPTY_PATH names the descriptor: where the flags are.
  EXPECT_EQ(watchdog::file_call(SYS_newfstatat, {})->flags_arg, 3);
  // statx takes its flags as its third argument (index 2), newfstatat as its fourth (index 3).
  EXPECT_EQ(watchdog::file_call(SYS_statx, {})->flags_arg, 2);
}

// What the program has open: a terminal at 0-2, what it held as it was armed, then `later`.
std::vector<FdSample> open_files(std::vector<FdSample> later) {
  // The fourth field is true and the offset 0 for each of these; only these four are open in the
  // `ms == 0` sample.
  std::vector<FdSample> fds{{0, "/dev/pts/0", 0, true},
                            {1, "/dev/pts/0", 0, true},
                            {2, "/dev/pts/0", 0, true},
                            {3, "/dev/dri/renderD128", 0, true}};
  // Descriptors opened later come after the ones held at arming, in the order `later` gives them.
  fds.insert(fds.end(), later.begin(), later.end());
  return fds;
}

// The guard compares the process's read byte count (`rchar`) with the offsets of its open files.
// Bytes that no offset explains, coming while a device opened after arming is open, count as an
// endless read.
TEST(WatchdogRules, OnlyBytesFromADeviceOpenedDuringTheStartMakeAnEndlessRead) {
  // 1 MiB, 1048576 bytes.
  constexpr std::uint64_t MiB = 1 << 20;
  // The main thread reads 100 MiB between samples, from where `later` says.
  auto reading = [](std::function<std::vector<FdSample>(int)> later) -> Scene {
    return [later](int ms) {
      // Cumulative bytes read: 0 at 0 ms, 100 MiB at 250 ms, 200 MiB at 500 ms.
      const std::uint64_t read = static_cast<std::uint64_t>(ms / 250) * 100 * MiB;
      Sample s = own(ms, {running(kPid, {static_cast<std::uint64_t>(ms), 1, read})});
      s.rchar = read;
      s.fds_sampled = true;
      // The sample at arming has only the terminal and render device, so everything `later` lists
      // was opened during the start.
      s.fds = open_files(ms == 0 ? std::vector<FdSample>{} : later(ms));
      return s;
    };
  };
  const auto zero = run(reading([](int) {
    return std::vector<FdSample>{{5, "/dev/zero", 0, true},
                                 {6, "/dev/zero", 0, true},
                                 {7, "/dev/urandom", 0, true},
                                 {8, "/dev/pts/0", 0, true}};
  }));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->why, "it keeps reading /dev/zero, which never ends");
  // Within six samples of arming the guard has judged the read endless.
  EXPECT_LE(zero->at_ms, 1500);

  // A big style sheet read with a terminal and the random device open: its offset accounts for
  // every byte. Files read whole between two samples leave a single sample unexplained.
  EXPECT_FALSE(run(reading([](int ms) {
    return std::vector<FdSample>{
        {5, "/dev/urandom", 0, true},
        {6, "/dev/urandom", 0, true},
        {7, "/dev/pts/0", 0, true},
        {9, "/home/u/.config/gtk-3.0/gtk.css", static_cast<std::uint64_t>(ms / 250) * 100 * MiB}};
  })));
  // A file read whole between two samples leaves one sample unexplained, never several.
  EXPECT_FALSE(run([&](int ms) {
    // The device list and threads come from `reading`, but `rchar` is overridden below.
    Sample s =
        reading([](int) { return std::vector<FdSample>{{5, "/dev/input/event3", 0, true}}; })(ms);
    // `rchar` jumps once, to 100 MiB at 1000 ms, and then stays, so only that one sample has
    // unexplained bytes.
    s.rchar = ms >= 1000 ? 100 * MiB : 0;
    return s;
  }));
}

TEST(WatchdogRules, SigtermNamesTheFileTheProgramWaitsOn) {
  // The main thread waits on a futex while a worker opens a pipe; `waited_on` names the worker's
  // file.
  Sample s = own(0, {in_call(kPid, SYS_futex, ""), in_call(kPid + 1, SYS_openat, "/home/u/pipe")});
  EXPECT_EQ(watchdog::waited_on(s), "to open /home/u/pipe");
  s = own(0, {in_call(kPid, SYS_poll, "")});
  // A thread in its poll loop alone gives nothing to name.
  EXPECT_FALSE(watchdog::waited_on(s));
  s.waits.push_back({"the secrets service", Clock::time_point()});
  // A announced wait is named with "for" where a file's call uses its verb.
  EXPECT_EQ(watchdog::waited_on(s), "for the secrets service");
}

TEST(Watchdog, SigtermEndsAProgramThatDoesNotEndEvenWhenNothingReadsItsErrors) {
  // The main loop never takes the request, and the standard error stream is a pipe that is full:
  // the line is dropped, and the program still ends as SIGTERM ends it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child fills a nonblocking pipe until a write fails, then clears O_NONBLOCK, so any further
  // write to the standard error stream would block. It then installs an empty termination handler
  // and sends itself SIGTERM. The 60 s poll stands in for a loop that never takes the request. The
  // only outcome accepted is death by SIGTERM; `_Exit(0)` would fail the test. The "threadsafe"
  // style runs the child as a fresh run of this test binary.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::_Exit(9);
        char block[4096] = {};
        while (::write(fds[1], block, sizeof block) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], STDERR_FILENO);
        on_termination([] {});
        ::kill(::getpid(), SIGTERM);
        ::poll(nullptr, 0, 60000);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Watchdog, AThreadHeldOnAFileWhileTheMainLoopWaitsForEventsEndsNothing) {
  // The watchdog ends a start only when the main thread is held; a worker that waits on a pipe
  // while the main thread waits in its loop is the worker's own business.
  char tmpl[] = "/tmp/bv-watchdog-XXXXXX";
  // mkdtemp fills the X's of `tmpl` in place with a new folder's name.
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Status 3 and a 200 ms limit: far below the 1.5 s the worker is held below, so an end here
  // would show at once.
  watch_start({.product = "Test", .status = 3, .held_for = std::chrono::milliseconds(200)});
  std::thread worker([&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer below
    if (fd >= 0) ::close(fd);
  });
  ::poll(nullptr, 0, 1500);  // the main loop, waiting for its next event
  // The worker already waits with the read end, so this open does not block and releases it.
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  worker.join();
  ::close(writer);
  // Stops the watching before the folder goes, so removing the pipe cannot look like a held start.
  start_finished();
  fs::remove_all(dir);
}

TEST(Watchdog, ASlowReadStartsAndAHeldOpenEndsTheStartNamingTheFile) {
  // The program's own threads, as /proc shows them: a pipe that answers a byte at a time keeps
  // the start going, one that nobody writes ends it, named.
  // The ending runs in a program of its own, started again from the top of this test: the
  // folder is handed to it in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* given = std::getenv("BV_WATCHDOG_TEST_DIR");
  char tmpl[] = "/tmp/bv-watchdog-XXXXXX";
  // A first run makes the folder; the child run, which starts over from the top of this test,
  // finds it in the environment.
  const fs::path dir = given ? given : ::mkdtemp(tmpl);
  ::setenv("BV_WATCHDOG_TEST_DIR", dir.c_str(), 1);
  const fs::path slow = dir / "slow";
  const fs::path held = dir / "held";
  // EEXIST is accepted because the child run finds the pipes its parent made.
  ASSERT_TRUE(::mkfifo(slow.c_str(), 0600) == 0 || errno == EEXIST);
  ASSERT_TRUE(::mkfifo(held.c_str(), 0600) == 0 || errno == EEXIST);
  // The feeder writes 30 bytes 50 ms apart, 1.5 s in all, far past the 400 ms limit. Each byte
  // moves the reader, so the start goes on, and exit code 9 flags a short read. The open of
  // `held`, which has no writer, then holds the main thread, and the watchdog exits with status 3.
  // With a 400 ms limit its message reads 0 s.
  EXPECT_EXIT(
      {
        watch_start({.product = "Test", .status = 3, .held_for = std::chrono::milliseconds(400)});
        std::thread feeder([&] {
          const int fd = ::open(slow.c_str(), O_WRONLY | O_CLOEXEC);
          for (int i = 0; i < 30; ++i) {
            ::poll(nullptr, 0, 50);
            [[maybe_unused]] ssize_t n = ::write(fd, "x", 1);
          }
          ::close(fd);
        });
        const int fd = ::open(slow.c_str(), O_RDONLY | O_CLOEXEC);
        char c;
        int got = 0;
        while (::read(fd, &c, 1) == 1) ++got;
        feeder.join();
        if (got != 30) std::_Exit(9);
        ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3),
      "^Test could not start: it has waited 0 s to open " + held.string() + " \\(a pipe");

  // A synchronous call whose service never answers: one socket polled, nothing moves.
  EXPECT_EXIT(
      {
        watch_start({.product = "Test", .status = 3, .held_for = std::chrono::milliseconds(400)});
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::_Exit(9);
        pollfd p{};
        p.fd = pair[0];
        p.events = POLLIN;
        ::poll(&p, 1, 60000);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3),
      "^Test could not start: it has waited 0 s for a session service, which does not answer");

  // A wait that code on the start's path names, in a call or in the main loop.
  EXPECT_EXIT(
      {
        watch_start({.product = "Test", .status = 3, .held_for = std::chrono::milliseconds(400)});
        StartWait wait("the test service");
        ::poll(nullptr, 0, 60000);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3),
      "^Test could not start: it has waited 0 s for the test service, which does not answer");
  ::unsetenv("BV_WATCHDOG_TEST_DIR");
  // Only the parent reaches this: each child either ends in `_Exit` or is ended by the watchdog
  // inside its EXPECT_EXIT.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bv::platform
