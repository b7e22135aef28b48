// Installs through the engine, as ratios to baselines measured in the same run on the same
// machine. Every timed side starts from a settled disk (`sync` before it) and ends with its files
// on the disk; the tools and the engine take turns within each iteration. The load average of
// the run is printed at its start and its end, and each case reports the load it ran at.
//
//   FreshInstall     a release of 2,000 files, 1 GiB of content (4 in 5 stored random bytes, 1 in
//                    5 deflated text), in a real ZIP archive served by nginx on loopback, installed
//                    into an empty game folder: download, verification of every byte, staging
//                    and the crash-safe commit. Baselines: the copy floor, `cp -r` of the unpacked
//                    tree + `sync`; `curl | bsdtar -x` + `sync`; `curl` + `unzip` + `sync`.
//                    `vs_cp_sync` = install time / copy floor (goal: at most 1.2);
//                    `vs_curl_bsdtar_sync` (goal: at most 0.5); `vs_curl_unzip_sync`
//                    (informational). `cpu_s` = user + system CPU-seconds of the install, run
//                    in a child process (goal: at most 2.0); `cp_cpu_s` the same of `cp -r`.
//                    Neither counts the work that each hands to the kernel's own threads (the
//                    install's flushes, queued as aio requests; the write-back of the copy in
//                    `sync`), so both are also measured on the whole machine: `machine_cpu_s`
//                    and `cp_machine_cpu_s` = the busy CPU-seconds of all processors during the
//                    side (/proc/stat), less what they spent at the lower rate of two quiet
//                    windows of 2 s measured just before and just after it; `kernel_cpu_s` and
//                    `cp_kernel_cpu_s` the same of the kernel's threads alone, which other
//                    programs on a busy machine disturb less; `quiet_idle_cpus` the processors
//                    left idle in the quiet windows of the install (the fewer of the two; near 0,
//                    the machine's figures say nothing). The
//                    install's machine figure also holds nginx's serving of the archive over
//                    loopback, which `cp` has no counterpart of.
//   Update1Percent   the next release, in which 20 files (1%) changed, installed over the first.
//                    Baseline: `rsync -a` of the next release's unpacked tree over the first's +
//                    `sync`. `vs_rsync_sync` = update time / baseline time (goal: at most 1.0);
//                    `vs_fresh` = update time / fresh install time (informational);
//                    `fetched_vs_changed` = bytes requested / compressed size of the changed
//                    entries (goal: within 2% of 1).
//   FirstInstallSmall  a release of 100,000 small files (16 B to 4 KiB) installed into an empty
//                    game folder, in 1,000 folders (folders:1000) and in 50,000 folders, two a
//                    folder (folders:50000). Baseline: `curl` + `unzip` of the same archive +
//                    `sync`, so that both have their files on the disk. `vs_curl_unzip_sync` =
//                    install time / baseline time (goal: at most 0.8 in 1,000 folders and at most
//                    1.0 in 50,000).
//   NoopReinstall    a release of 100,000 files installed again while every file is in place,
//                    through the library (`seconds`, `vs_find`) and by the `lumaret install` tool
//                    in a process of its own, as a user runs it (`tool_s`, `tool_vs_find`;
//                    `tool_cpu_s` its CPU-seconds). Goals for both: below 0.5 s on a quiet
//                    machine, and at most 1.0x `find -printf '%s %T@\n'` of the same tree
//                    (`find_s`), which reads the same metadata of every file.
//   PeakMemory       the highest resident size of the `lumaret install` tool: `noop_vs_manifest`
//                    = peak of the no-op of 100,000 files / size of its manifest file (goal: at
//                    most 3); `fresh_mb` = peak of the fresh 1 GiB install in MB (goal: below 64).
//
// Run: scripts/bench.sh (all benchmarks), or after it build/bench/bench/install_bench.
// The archive, the game folders and nginx live in a temporary folder (about 6 GB at peak).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "lumaret-sync/src/fs.h"
#include "lumaret/install.h"
#include "lumaret/manifest.h"
#include "lumaret/records.h"
#include "net/http_testutil.h"
#include "release_testutil.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumaret::Entry;
using lumaret::Manifest;
using lumaret::Method;

constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileSize = (1ull << 30) / kFiles;  // 1 GiB in all
constexpr std::size_t kChangedEvery = 100;                // 20 files, 1%
constexpr std::size_t kNoopFiles = 100000;
constexpr std::size_t kSmallFiles = 100000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using bench::text_block;
using lumaret::test::crc32_of;
using lumaret::test::FileSpec;
using lumaret::test::random_bytes;
using lumaret::test::sha256_hex_of;

// A ZIP archive whose entries' data offsets are the manifest's byte ranges. `file(i)` gives file
// i of `count`. Writes the archive to `path` as it goes and returns the manifest (mod, release
// and roots filled in by the caller).
template <class FileAt>
Manifest write_zip(const stdfs::path& path, std::size_t count, FileAt file) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  lumaret::test::ZipWriter zip(
      [&out](std::string_view bytes) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      },
      Manifest{});
  for (std::size_t i = 0; i < count; ++i) zip.add(file(i));
  Manifest m = zip.finish();
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  m.format = 1;
  return m;
}

// The 1 GiB release: 2,000 files, 4 in 5 stored random bytes, 1 in 5 deflated text; `variant`
// above 0 changes every 100th file.
Manifest write_large_release(const stdfs::path& path, const std::string& release,
                             std::uint32_t variant) {
  Manifest m = write_zip(path, kFiles, [&](std::size_t i) {
    const bool changed = variant != 0 && i % kChangedEvery == 0;
    const auto seed = static_cast<std::uint32_t>(i * 7919 + (changed ? variant : 0));
    const bool text = i % 5 == 4;
    return FileSpec{
        "content/cars/bench/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin",
        text ? text_block(kFileSize, seed) : random_bytes(kFileSize, seed),
        text ? Method::Deflate : Method::Store};
  });
  m.mod_id = "bench-mod";
  m.release_id = release;
  m.file_id = "file-" + release;
  m.version = release;
  m.roots = {"content/cars/bench"};
  return m;
}

// The release of 100,000 small files, 16 B to 4 KiB, every fourth one deflated text, spread over
// `folders` folders.
Manifest write_small_release(const stdfs::path& path, std::size_t folders) {
  Manifest m = write_zip(path, kSmallFiles, [folders](std::size_t i) {
    const auto seed = static_cast<std::uint32_t>(i * 2654435761u);
    const std::size_t size = 16 + (seed >> 8) % (4096 - 16 + 1);
    const bool text = i % 4 == 3;
    return FileSpec{
        "content/cars/small/d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".bin",
        text ? text_block(size, seed) : random_bytes(size, seed),
        text ? Method::Deflate : Method::Store};
  });
  m.mod_id = "small-mod";
  m.release_id = m.file_id = m.version = "1";
  m.roots = {"content/cars/small"};
  return m;
}

pid_t start(const std::vector<std::string>& argv, const char* out = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out != nullptr) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The exit code of `pid` (-1 when it did not exit), and its resource use when `usage` is given.
int wait_for(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored{};
  ::wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall seconds and CPU-seconds of one measured step: user + system of its own processes, and
// (see MachineCpu) of the whole machine and of the kernel's threads beside it.
struct Timed {
  double seconds = 0;
  double cpu = 0;
  double machine_cpu = 0;
  double kernel_cpu = 0;
  double quiet_idle_cpus = 0;  // processors idle during the quiet windows beside it
};

double cpu_seconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The CPU time of the machine at one moment, in seconds: all processors' busy time since boot,
// and each kernel thread's (by id) since it started.
struct CpuSample {
  Clock::time_point at;
  double busy = 0;
  double idle = 0;
  std::map<int, double> kernel;
};

CpuSample cpu_sample() {
  CpuSample s;
  s.at = Clock::now();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  {
    // cpu user nice system idle iowait irq softirq steal (guest time is within user)
    std::ifstream in("/proc/stat");
    std::string name;
    double v[8] = {};
    in >> name;
    for (double& x : v) in >> x;
    s.busy = (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
    s.idle = (v[3] + v[4]) / tick;
  }
  constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
    // cmajflt, utime, stime.
    std::istringstream fields(line.substr(paren + 1));
    std::string skip;
    unsigned long flags = 0;
    double utime = 0, stime = 0;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> flags;
    for (int i = 0; i < 4; ++i) fields >> skip;
    fields >> utime >> stime;
    if (fields && (flags & kKernelThread) != 0) s.kernel[std::stoi(pid)] = (utime + stime) / tick;
  }
  return s;
}

// CPU-seconds of the kernel threads between two samples; a thread that ended meanwhile is lost,
// one that started counts from 0.
double kernel_between(const CpuSample& a, const CpuSample& b) {
  double sum = 0;
  for (const auto& [pid, t] : b.kernel) {
    auto before = a.kernel.find(pid);
    sum += std::max(0.0, t - (before == a.kernel.end() ? 0.0 : before->second));
  }
  return sum;
}

// The rates of the machine's CPU time over a quiet window of `window` from now: busy and idle
// processors, and the kernel's threads' share.
struct QuietRates {
  double busy = 0, idle = 0, kernel = 0;
};

QuietRates quiet_rates(std::chrono::seconds window, CpuSample* end = nullptr) {
  const CpuSample a = cpu_sample();
  std::this_thread::sleep_for(window);
  const CpuSample b = cpu_sample();
  const double s = std::chrono::duration<double>(b.at - a.at).count();
  if (end != nullptr) *end = b;
  return {(b.busy - a.busy) / s, (b.idle - a.idle) / s, kernel_between(a, b) / s};
}

// The whole machine's CPU time over a measured side, less what it spends without it: quiet
// windows of kQuietWindow just before the side and just after it give the rates of everything
// else, the lower of the two (a burst of other work in one window does not count), and those
// are taken off the side's figures. The machine's figure means something only while those
// windows leave processors idle: on a machine that other work keeps busy, the side only takes
// processors from that work, and the figure tends to 0.
class MachineCpu {
 public:
  static constexpr auto kQuietWindow = std::chrono::seconds(2);

  MachineCpu() : before_(quiet_rates(kQuietWindow, &start_)) {}

  // Sets the machine's figures of `t` for the time since the meter was made, then measures the
  // quiet window after it.
  void stop(Timed& t) const {
    const CpuSample end = cpu_sample();
    const QuietRates after = quiet_rates(kQuietWindow);
    const double span = std::chrono::duration<double>(end.at - start_.at).count();
    t.machine_cpu = end.busy - start_.busy - std::min(before_.busy, after.busy) * span;
    t.kernel_cpu = kernel_between(start_, end) - std::min(before_.kernel, after.kernel) * span;
    t.quiet_idle_cpus = std::min(before_.idle, after.idle);
  }

 private:
  CpuSample start_;
  QuietRates before_;
};

// Median of a few measurements.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

// The first line of /proc/loadavg: the 1, 5 and 15 minute load averages and the tasks.
std::string load_line() {
  std::string line;
  std::ifstream in("/proc/loadavg");
  std::getline(in, line);
  return line;
}

bool can_connect(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Everything the benchmarks share: the folder, the two releases, nginx, the no-op set.
struct World {
  stdfs::path dir;
  stdfs::path www;
  Manifest first, second;
  Manifest noop;  // the release that NoopReinstall lays down under dir / "noop"
  pid_t nginx = -1;
  std::uint16_t port = 0;
  double fresh_seconds = 0;

  World() {
    std::string tmpl = (stdfs::temp_directory_path() / "lumaret-install-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    www = dir / "www";
    stdfs::create_directories(www);
    stdfs::create_directories(dir / "nginx/logs");
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const std::uint16_t p = bv::net::testing::free_port();
      const std::string pre = (dir / "nginx").string();
      std::ofstream(dir / "nginx/nginx.conf")
          << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << pre
          << "/nginx.pid;\nerror_log " << pre << "/logs/error.log;\n"
          << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
          << "  client_body_temp_path " << pre << "/tmp;\n  proxy_temp_path " << pre
          << "/tmp;\n  fastcgi_temp_path " << pre << "/tmp;\n  uwsgi_temp_path " << pre
          << "/tmp;\n  scgi_temp_path " << pre << "/tmp;\n"
          << "  server {\n    listen 127.0.0.1:" << p << ";\n    root " << www.string()
          << ";\n  }\n}\n";
      nginx = start({"nginx", "-p", pre, "-c", pre + "/nginx.conf", "-e", pre + "/logs/error.log"});
      for (int i = 0; i < 300 && port == 0; ++i) {
        if (can_connect(p)) port = p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (port == 0) {
        ::kill(nginx, SIGKILL);
        wait_for(nginx);
      }
    }
    if (port == 0) throw std::runtime_error("nginx did not start");
  }
  ~World() {
    ::kill(nginx, SIGQUIT);
    wait_for(nginx);
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  // The two releases, written on first use.
  void write_releases() {
    if (!first.entries.empty()) return;
    first = write_large_release(www / "first.zip", "1", 0);
    second = write_large_release(www / "second.zip", "2", 1);
  }
  // The unpacked trees of the two releases for the update's baseline, made on first use: the
  // second is the first with its changed files written anew, so that, as after a real download,
  // exactly those files differ from the first tree in time and content.
  stdfs::path first_tree() const { return dir / "tree-first"; }
  stdfs::path second_tree() const { return dir / "tree-second"; }
  void write_trees() {
    if (stdfs::exists(second_tree())) return;
    write_releases();
    const stdfs::path raw = dir / "tree-raw";
    if (wait_for(
            start({"unzip", "-q", "-o", (www / "first.zip").string(), "-d", first_tree().string()},
                  "/dev/null")) != 0 ||
        wait_for(start({"unzip", "-q", "-o", (www / "second.zip").string(), "-d", raw.string()},
                       "/dev/null")) != 0 ||
        wait_for(start({"cp", "-a", first_tree().string(), second_tree().string()})) != 0) {
      throw std::runtime_error("cannot unpack the releases");
    }
    for (std::size_t i = 0; i < kFiles; i += kChangedEvery) {
      const std::string& rel = second.entries[i].path;
      stdfs::copy_file(raw / rel, second_tree() / rel, stdfs::copy_options::overwrite_existing);
    }
    stdfs::remove_all(raw);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
  lumaret::InstallRequest request(std::atomic<std::uint64_t>* fetched = nullptr) const {
    lumaret::InstallRequest r;
    r.allowed_hosts = {"127.0.0.1"};
    r.approved_overwrites.emplace();
    if (fetched != nullptr) {
      r.progress = [fetched](std::uint64_t, std::uint64_t total) { fetched->store(total); };
    }
    return r;
  }
};

World& world() {
  static World w;
  return w;
}

// Installs into a fresh folder; the time of the install alone.
double fresh_install(const stdfs::path& root, const Manifest& m, const std::string& url) {
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  ::sync();
  const auto t0 = Clock::now();
  auto r = lumaret::install(lumaret::BV_PROFILE, root, m.mod_id, m, url, world().request());
  const double s = seconds_since(t0);
  if (!r) throw std::runtime_error("install failed: " + r.error().text());
  return s;
}

// Installs `m` into `root` in a child process named `name` (for `perf report --comm NAME`), so
// that the CPU time of the install (all of its threads) is the child's own, as wait4 reports
// it. With `then_sync` the child also syncs after the install, inside the time taken.
Timed install_in_child(const char* name, const stdfs::path& root, const Manifest& m,
                       const std::string& url, bool then_sync) {
  const MachineCpu machine;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    auto r = lumaret::install(lumaret::BV_PROFILE, root, m.mod_id, m, url, world().request());
    if (r && then_sync) ::sync();
    if (!r) std::fprintf(stderr, "%s failed: %s\n", name, r.error().text().c_str());
    std::fflush(stderr);
    ::_exit(r ? 0 : 1);
  }
  if (pid < 0) throw std::runtime_error("fork");
  rusage usage{};
  const int code = wait_for(pid, &usage);
  Timed t{seconds_since(t0), cpu_seconds(usage)};
  machine.stop(t);
  if (code != 0) throw std::runtime_error(std::string(name) + " failed");
  return t;
}

// Installs into a fresh folder, in a child named "install".
Timed fresh_install_child(const stdfs::path& root, const Manifest& m, const std::string& url) {
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  ::sync();
  return install_in_child("install", root, m, url, false);
}

// The copy floor: `cp -r` of the unpacked tree `from` plus `sync`, the least that putting the
// same files on the disk costs. The copy is removed again afterwards. Seconds and the CPU time
// of `cp`, or none when `cp` failed.
std::optional<Timed> copy_sync(const stdfs::path& from, const stdfs::path& to) {
  stdfs::remove_all(to);
  ::sync();
  const MachineCpu machine;
  const auto t0 = Clock::now();
  rusage usage{};
  if (wait_for(start({"cp", "-r", from.string(), to.string()}), &usage) != 0) return std::nullopt;
  ::sync();
  Timed t{seconds_since(t0), cpu_seconds(usage)};
  machine.stop(t);
  stdfs::remove_all(to);
  return t;
}

// `curl` of `archive` piped into `bsdtar -x` into `out`, plus `sync`: an unpack that, like the
// engine, never reads the archive back from the disk. `out` is removed again afterwards. Seconds,
// or none when a tool failed.
std::optional<double> curl_bsdtar(const World& w, const std::string& archive,
                                  const stdfs::path& out) {
  stdfs::remove_all(out);
  stdfs::create_directories(out);
  ::sync();
  const auto t0 = Clock::now();
  if (wait_for(start({"bash", "-c", "set -o pipefail; curl -s -f \"$1\" | bsdtar -x -f - -C \"$2\"",
                      "curl-bsdtar", w.url(archive), out.string()})) != 0) {
    return std::nullopt;
  }
  ::sync();
  const double seconds = seconds_since(t0);
  stdfs::remove_all(out);
  return seconds;
}

// The baseline of a fresh install: `curl` of `archive` to `zip`, `unzip` of it into `out`, and,
// with `then_sync`, `sync` so that the files are on the disk as an install leaves them. Both are
// removed again afterwards, unless `copy_floor` is given: then the copy floor of the unpacked
// tree is measured into it first. Seconds, or none when a tool failed.
std::optional<double> curl_unzip(const World& w, const std::string& archive, const stdfs::path& zip,
                                 const stdfs::path& out, bool then_sync,
                                 std::optional<Timed>* copy_floor = nullptr) {
  stdfs::remove_all(out);
  stdfs::remove(zip);
  ::sync();
  const auto t0 = Clock::now();
  if (wait_for(start({"curl", "-s", "-f", "-o", zip.string(), w.url(archive)})) != 0 ||
      wait_for(start({"unzip", "-q", "-o", zip.string(), "-d", out.string()})) != 0) {
    return std::nullopt;
  }
  if (then_sync) ::sync();
  const double seconds = seconds_since(t0);
  if (copy_floor != nullptr) *copy_floor = copy_sync(out, w.dir / "copied");
  stdfs::remove_all(out);
  stdfs::remove(zip);
  return seconds;
}

void FreshInstall(benchmark::State& state) {
  World& w = world();
  w.write_releases();
  const stdfs::path out = w.dir / "unzipped", zip = w.dir / "curl.zip", root = w.dir / "game";
  std::vector<double> unzips, bsdtars, copies, copy_cpus, copy_machine, copy_kernel, installs, cpus,
      machine, kernel, idle;
  for (auto _ : state) {
    std::optional<Timed> copy;
    auto unzip = curl_unzip(w, "first.zip", zip, out, true, &copy);
    auto bsdtar = curl_bsdtar(w, "first.zip", out);
    if (!unzip || !copy || !bsdtar) {
      state.SkipWithError("curl, unzip, bsdtar or cp failed");
      return;
    }
    unzips.push_back(*unzip);
    bsdtars.push_back(*bsdtar);
    copies.push_back(copy->seconds);
    copy_cpus.push_back(copy->cpu);
    copy_machine.push_back(copy->machine_cpu);
    copy_kernel.push_back(copy->kernel_cpu);
    const Timed install = fresh_install_child(root, w.first, w.url("first.zip"));
    installs.push_back(install.seconds);
    cpus.push_back(install.cpu);
    machine.push_back(install.machine_cpu);
    idle.push_back(install.quiet_idle_cpus);
    kernel.push_back(install.kernel_cpu);
    state.SetIterationTime(install.seconds);
  }
  const double install = median(installs);
  w.fresh_seconds = install;
  state.counters["install_s"] = install;
  state.counters["cpu_s"] = median(cpus);
  state.counters["machine_cpu_s"] = median(machine);
  state.counters["kernel_cpu_s"] = median(kernel);
  state.counters["cp_sync_s"] = median(copies);
  state.counters["cp_cpu_s"] = median(copy_cpus);
  state.counters["cp_machine_cpu_s"] = median(copy_machine);
  state.counters["cp_kernel_cpu_s"] = median(copy_kernel);
  state.counters["quiet_idle_cpus"] = median(idle);
  state.counters["vs_cp_sync"] = install / median(copies);
  state.counters["curl_bsdtar_sync_s"] = median(bsdtars);
  state.counters["vs_curl_bsdtar_sync"] = install / median(bsdtars);
  state.counters["curl_unzip_sync_s"] = median(unzips);
  state.counters["vs_curl_unzip_sync"] = install / median(unzips);
  state.counters["load"] = load_average();
  state.SetBytesProcessed(static_cast<std::int64_t>(kFiles * kFileSize));
}

// `rsync -a` of the second release's tree over a copy of the first's, plus `sync`. Seconds, or
// none when a tool failed.
std::optional<double> rsync_sync(const World& w) {
  const stdfs::path target = w.dir / "rsync-target";
  stdfs::remove_all(target);
  if (wait_for(start({"cp", "-a", w.first_tree().string(), target.string()})) != 0) {
    return std::nullopt;
  }
  ::sync();
  const auto t0 = Clock::now();
  if (wait_for(start({"rsync", "-a", w.second_tree().string() + "/", target.string() + "/"})) !=
      0) {
    return std::nullopt;
  }
  ::sync();
  const double seconds = seconds_since(t0);
  stdfs::remove_all(target);
  return seconds;
}

void Update1Percent(benchmark::State& state) {
  World& w = world();
  w.write_trees();
  const stdfs::path root = w.dir / "game";
  std::vector<double> updates, rsyncs;
  std::uint64_t fetched_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rsync = rsync_sync(w);
    if (!rsync) {
      state.SkipWithError("cp or rsync failed");
      return;
    }
    rsyncs.push_back(*rsync);
    const double fresh = fresh_install(root, w.first, w.url("first.zip"));
    if (w.fresh_seconds == 0) w.fresh_seconds = fresh;
    ::sync();
    state.ResumeTiming();
    std::atomic<std::uint64_t> fetched{0};
    const auto t0 = Clock::now();
    auto r = lumaret::install(lumaret::BV_PROFILE, root, w.second.mod_id, w.second,
                              w.url("second.zip"), w.request(&fetched));
    if (r) ::sync();
    updates.push_back(seconds_since(t0));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    fetched_bytes = fetched.load();
    state.SetIterationTime(updates.back());
  }
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < kFiles; i += kChangedEvery) changed += w.second.entries[i].csize;
  const double update = median(updates);
  state.counters["update_s"] = update;
  state.counters["rsync_sync_s"] = median(rsyncs);
  state.counters["vs_rsync_sync"] = update / median(rsyncs);
  state.counters["vs_fresh"] = update / w.fresh_seconds;
  state.counters["fetched_vs_changed"] =
      static_cast<double>(fetched_bytes) / static_cast<double>(changed);
  state.counters["load"] = load_average();
}

void FirstInstallSmall(benchmark::State& state) {
  World& w = world();
  const auto folders = static_cast<std::size_t>(state.range(0));
  const std::string archive = "small-" + std::to_string(folders) + ".zip";
  const Manifest m = write_small_release(w.www / archive, folders);
  const stdfs::path out = w.dir / "small-unzipped", zip = w.dir / "small-curl.zip",
                    root = w.dir / "small-game";
  std::vector<double> baselines, installs;
  for (auto _ : state) {
    auto baseline = curl_unzip(w, archive, zip, out, true);
    if (!baseline) {
      state.SkipWithError("curl or unzip failed");
      return;
    }
    baselines.push_back(*baseline);
    installs.push_back(fresh_install(root, m, w.url(archive)));
    state.SetIterationTime(installs.back());
  }
  stdfs::remove_all(root);
  stdfs::remove(w.www / archive);
  state.counters["baseline_s"] = median(baselines);
  state.counters["install_s"] = median(installs);
  state.counters["vs_curl_unzip_sync"] = median(installs) / median(baselines);
  state.counters["load"] = load_average();
}

// Lays down the installed release of the no-op directly: 100,000 files of 16 bytes in 1,000
// folders and the state that records them, as a finished install leaves them.
Manifest lay_noop(const stdfs::path& root) {
  Manifest m;
  m.format = 1;
  m.mod_id = "noop-mod";
  m.release_id = m.file_id = m.version = "1";
  m.roots = {"content/cars/noop"};
  lumaret::State installed{"1", "1", "1", m.roots, {}, {}};
  for (std::size_t i = 0; i < kNoopFiles; ++i) {
    char content[17];
    std::snprintf(content, sizeof content, "%016zu", i);
    const std::string data(content, 16);
    const std::string rel =
        "content/cars/noop/d" + std::to_string(i % 1000) + "/f" + std::to_string(i) + ".bin";
    const stdfs::path file = root / rel;
    if (i < 1000) stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << data;
    struct stat st{};
    ::stat(file.c_str(), &st);
    const std::string sha = sha256_hex_of(data);
    m.entries.push_back(Entry{rel, 16, sha, crc32_of(data), i * 16, 16, Method::Store});
    installed.files.push_back(lumaret::Rec{
        rel, 16, sha, lumaret::fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  m.archive_size = kNoopFiles * 16;
  if (!lumaret::write_json_atomic(lumaret::state_path(root, m.mod_id), installed)) {
    throw std::runtime_error("cannot write the state");
  }
  ::sync();
  return m;
}

// The no-op's release as a manifest file beside the game folder `root`, for the tool; written
// once.
stdfs::path noop_manifest_file(const stdfs::path& root, const Manifest& m) {
  const stdfs::path file = root.parent_path() / (m.mod_id + ".json");
  if (!stdfs::exists(file)) std::ofstream(file, std::ios::binary) << lumaret::write_manifest(m);
  return file;
}

// The baseline of a no-op: `find` reading what the no-op must read of every file, its size and
// time, and printing them. Seconds, or none when it failed.
std::optional<double> find_sizes_times(const stdfs::path& root) {
  const auto t0 = Clock::now();
  if (wait_for(start({"find", root.string(), "-printf", "%s %T@\n"}, "/dev/null")) != 0) {
    return std::nullopt;
  }
  return seconds_since(t0);
}

#ifdef LUMARET_TOOL
// `lumaret install` of the release in `manifest` into `root`, as a user starts it: a process of
// its own, from its start to its exit. Seconds and CPU-seconds, or none when it failed.
std::optional<Timed> tool_install(const stdfs::path& root, const stdfs::path& manifest,
                                  const std::string& url) {
  const auto t0 = Clock::now();
  rusage usage{};
  const pid_t pid = start({LUMARET_TOOL, "install", "--profile", "bv", "--root", root.string(),
                           "--mod", manifest.stem().string(), "--url", url, "--allow-host",
                           "127.0.0.1", manifest.string()});
  if (wait_for(pid, &usage) != 0) return std::nullopt;
  return Timed{seconds_since(t0), cpu_seconds(usage)};
}
#endif

void NoopReinstall(benchmark::State& state) {
  World& w = world();
  const stdfs::path root = w.dir / "noop";
  if (w.noop.entries.empty()) w.noop = lay_noop(root);
  const Manifest& m = w.noop;
  std::vector<double> noops, finds, tools, tool_cpus;
  for (auto _ : state) {
    // Every side starts from a settled disk: what the earlier cases wrote and deleted is not
    // still being written back or trimmed while one side is timed.
    ::sync();
    auto find = find_sizes_times(root);
    if (!find) {
      state.SkipWithError("find failed");
      return;
    }
    finds.push_back(*find);
#ifdef LUMARET_TOOL
    ::sync();
    auto tool = tool_install(root, noop_manifest_file(root, m), w.url("none.zip"));
    if (!tool) {
      state.SkipWithError("lumaret install failed");
      return;
    }
    tools.push_back(tool->seconds);
    tool_cpus.push_back(tool->cpu);
    ::sync();
#endif
    const auto t0 = Clock::now();
    auto r =
        lumaret::install(lumaret::BV_PROFILE, root, m.mod_id, m, w.url("none.zip"), w.request());
    noops.push_back(seconds_since(t0));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    state.SetIterationTime(noops.back());
  }
  state.counters["seconds"] = median(noops);
  state.counters["find_s"] = median(finds);
  state.counters["vs_find"] = median(noops) / median(finds);
  if (!tools.empty()) {
    state.counters["tool_s"] = median(tools);
    state.counters["tool_cpu_s"] = median(tool_cpus);
    state.counters["tool_vs_find"] = median(tools) / median(finds);
  }
  state.counters["load"] = load_average();
}

// The no-op runs first, before the cases that write and delete gigabytes: on a file system that
// trims freed blocks, their deletions keep the disk busy for seconds afterwards, and the no-op's
// flushed record writes would wait on that.
BENCHMARK(NoopReinstall)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// `install_bench --peak-rss FILE PROGRAM ARGS...`: runs PROGRAM as a child of this process and
// writes its peak resident size in bytes to FILE; exits with PROGRAM's exit status.
int peak_rss_main(char** argv) {
  const char* out = argv[0];
  char** program = argv + 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(program[0], program);
    ::_exit(127);
  }
  if (pid < 0) return 127;
  rusage usage{};
  const int code = wait_for(pid, &usage);
  std::ofstream(out) << static_cast<long long>(usage.ru_maxrss) * 1024 << '\n';
  return code < 0 ? 1 : code;
}

#ifdef LUMARET_TOOL
// Peak resident size in bytes of one `lumaret install` of `manifest` into `root`. The tool is
// started by a fresh, small copy of this program (`--peak-rss`), not by the bench: Linux counts
// the resident memory of a child before it runs a new program as that program's own, and a
// child of the bench holds the bench's memory until then (all of its peak, when started by
// posix_spawn), so the tool's peak would read as the bench's.
double tool_peak(const World& w, const stdfs::path& root, const stdfs::path& manifest,
                 const std::string& archive) {
  const stdfs::path peak_file = w.dir / "peak-rss";
  const pid_t pid =
      start({"/proc/self/exe", "--peak-rss", peak_file.string(), LUMARET_TOOL, "install",
             "--profile", "bv", "--root", root.string(), "--mod", manifest.stem().string(), "--url",
             w.url(archive), "--allow-host", "127.0.0.1", manifest.string()});
  if (wait_for(pid) != 0) throw std::runtime_error("lumaret install failed");
  double bytes = 0;
  if (!(std::ifstream(peak_file) >> bytes)) throw std::runtime_error("no peak resident size");
  return bytes;
}

void PeakMemory(benchmark::State& state) {
  World& w = world();
  w.write_releases();
  const stdfs::path noop_root = w.dir / "noop";
  if (w.noop.entries.empty()) w.noop = lay_noop(noop_root);
  const stdfs::path noop_manifest = noop_manifest_file(noop_root, w.noop);
  const stdfs::path fresh_manifest = w.dir / (w.first.mod_id + ".json");
  std::ofstream(fresh_manifest, std::ios::binary) << lumaret::write_manifest(w.first);
  const auto manifest_size = static_cast<double>(stdfs::file_size(noop_manifest));
  std::vector<double> noops, freshes;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    noops.push_back(tool_peak(w, noop_root, noop_manifest, "none.zip"));
    const stdfs::path root = w.dir / "game";
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    freshes.push_back(tool_peak(w, root, fresh_manifest, "first.zip"));
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["manifest_mb"] = manifest_size / 1e6;
  state.counters["noop_mb"] = median(noops) / 1e6;
  state.counters["noop_vs_manifest"] = median(noops) / manifest_size;
  state.counters["fresh_mb"] = median(freshes) / 1e6;
  state.counters["load"] = load_average();
}
BENCHMARK(PeakMemory)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(FreshInstall)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Update1Percent)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FirstInstallSmall)
    ->ArgName("folders")
    ->Arg(1000)
    ->Arg(50000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// `install_bench --fresh-only DIR N`: N fresh installs of the 1 GiB release alone, each in a
// child, with its seconds and CPU-seconds (its own, and those of the machine and of the kernel's
// threads, as in FreshInstall), for profiling the install without the baselines around it. The
// release is kept in DIR and reused by the next call.
int fresh_only_main(const stdfs::path& keep, int count) {
  World& w = world();
  stdfs::create_directories(keep);
  const stdfs::path zip = keep / "first.zip", json = keep / "first.json";
  if (!stdfs::exists(json)) {
    const Manifest m = write_large_release(zip, "1", 0);
    std::ofstream(json, std::ios::binary) << lumaret::write_manifest(m);
  }
  std::ifstream in(json, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = lumaret::parse_manifest(text);
  if (!m) throw std::runtime_error("cannot read " + json.string());
  stdfs::create_hard_link(zip, w.www / "first.zip");
  std::printf("load average at the start: %s\n", load_line().c_str());
  for (int i = 0; i < count; ++i) {
    const Timed t = fresh_install_child(w.dir / "game", *m, w.url("first.zip"));
    std::printf(
        "fresh install: %.3f s, %.3f CPU-s (process), %.3f CPU-s (machine), %.3f CPU-s (kernel "
        "threads); %.1f processors idle beside it\n",
        t.seconds, t.cpu, t.machine_cpu, t.kernel_cpu, t.quiet_idle_cpus);
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s\n", load_line().c_str());
  return 0;
}

// `install_bench --update-only N`: N rounds of the 1% update over a fresh install of the first
// release, each update in a child named "update" (for `perf report --comm update`) with its
// seconds (sync included, as in Update1Percent) and CPU-seconds, for profiling it alone.
int update_only_main(int count) {
  World& w = world();
  w.write_releases();
  const stdfs::path root = w.dir / "game";
  std::printf("load average at the start: %s\n", load_line().c_str());
  for (int i = 0; i < count; ++i) {
    (void)fresh_install(root, w.first, w.url("first.zip"));
    ::sync();
    const Timed t = install_in_child("update", root, w.second, w.url("second.zip"), true);
    std::printf("update: %.3f s, %.3f CPU-s\n", t.seconds, t.cpu);
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s\n", load_line().c_str());
  return 0;
}

// `install_bench --small-only DIR FOLDERS N`: N rounds of the first install of 100,000 small files
// in FOLDERS folders, each in a child with its seconds and CPU-seconds, beside the baseline
// (`curl` + `unzip` + `sync`), for profiling that install without the other cases. The release
// is kept in DIR and reused by the next call.
int small_only_main(const stdfs::path& keep, std::size_t folders, int count) {
  World& w = world();
  stdfs::create_directories(keep);
  const std::string name = "small-" + std::to_string(folders);
  const stdfs::path zip = keep / (name + ".zip"), json = keep / (name + ".json");
  if (!stdfs::exists(json)) {
    const Manifest m = write_small_release(zip, folders);
    std::ofstream(json, std::ios::binary) << lumaret::write_manifest(m);
  }
  std::ifstream in(json, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = lumaret::parse_manifest(text);
  if (!m) throw std::runtime_error("cannot read " + json.string());
  stdfs::create_hard_link(zip, w.www / (name + ".zip"));
  std::printf("load average at the start: %s\n", load_line().c_str());
  for (int i = 0; i < count; ++i) {
    const auto baseline =
        curl_unzip(w, name + ".zip", w.dir / "small-curl.zip", w.dir / "small-unzipped", true);
    const Timed t = fresh_install_child(w.dir / "small-game", *m, w.url(name + ".zip"));
    std::printf("install: %.3f s, %.3f CPU-s; curl + unzip + sync: %.3f s; ratio %.2f\n", t.seconds,
                t.cpu, baseline.value_or(0), t.seconds / baseline.value_or(1));
    std::fflush(stdout);
  }
  stdfs::remove_all(w.dir / "small-game");
  std::printf("load average at the end: %s\n", load_line().c_str());
  return 0;
}

#ifdef LUMARET_TOOL
// `install_bench --noop-only DIR N`: N rounds of `find` and the tool's no-op of the 100,000 files,
// each with its seconds, for profiling the no-op without the other cases. The game folder is laid
// down in DIR once and reused by the next call; nothing is downloaded, so no server runs.
int noop_only_main(const stdfs::path& keep, int count) {
  const stdfs::path root = keep / "noop";
  const stdfs::path manifest = keep / "noop-mod.json";
  if (!stdfs::exists(manifest)) {
    stdfs::remove_all(root);
    const Manifest m = lay_noop(root);
    noop_manifest_file(root, m);
  }
  std::printf("load average at the start: %s\n", load_line().c_str());
  std::printf(
      "tool: %s install --profile bv --root %s --mod noop-mod --url %s --allow-host "
      "127.0.0.1 %s\n",
      LUMARET_TOOL, root.c_str(), "http://127.0.0.1:9/none.zip", manifest.c_str());
  for (int i = 0; i < count; ++i) {
    ::sync();
    const auto find = find_sizes_times(root);
    ::sync();
    const auto tool = tool_install(root, manifest, "http://127.0.0.1:9/none.zip");
    if (!find || !tool) {
      std::printf("find or lumaret install failed\n");
      return 1;
    }
    std::printf("find: %.3f s, tool: %.3f s, %.3f CPU-s, %.2fx find\n", *find, tool->seconds,
                tool->cpu, tool->seconds / *find);
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s\n", load_line().c_str());
  return 0;
}
#endif

int run(int argc, char** argv) {
  if (argc > 3 && std::string_view(argv[1]) == "--peak-rss") return peak_rss_main(argv + 2);
  if (argc == 4 && std::string_view(argv[1]) == "--fresh-only") {
    return fresh_only_main(argv[2], std::atoi(argv[3]));
  }
  if (argc == 3 && std::string_view(argv[1]) == "--update-only") {
    return update_only_main(std::atoi(argv[2]));
  }
  if (argc == 5 && std::string_view(argv[1]) == "--small-only") {
    return small_only_main(argv[2], static_cast<std::size_t>(std::atol(argv[3])),
                           std::atoi(argv[4]));
  }
#ifdef LUMARET_TOOL
  if (argc == 4 && std::string_view(argv[1]) == "--noop-only") {
    return noop_only_main(argv[2], std::atoi(argv[3]));
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("load average at the start: %s\n", load_line().c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("load average at the end: %s\n", load_line().c_str());
  benchmark::Shutdown();
  return 0;
}

// A failed case ends the run here rather than in std::terminate, so that the shared folder's
// destructor still stops nginx and removes the folder (several GB).
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    return 1;
  }
}
