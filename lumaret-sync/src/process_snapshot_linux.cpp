// The process snapshot on Linux: a fresh scan of /proc. The short `comm` name is cut to 15
// bytes and cannot hold "BrivanoVeltaEVO.exe", so the scan reads the executable's link and the
// first argument instead.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "lumaret/running.h"

namespace lumaret {
namespace {

// The text after the last "/" or "\" (Wine and Proton put Windows paths in argv[0]).
std::string base_name(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string read_exe_name(int proc_fd, const char* pid) {
  std::string link = std::string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlinkat(proc_fd, link.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string_view target(buf, static_cast<size_t>(n));
  // A replaced or deleted executable keeps its old name with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
  return base_name(target);
}

std::string read_argv0_name(int proc_fd, const char* pid) {
  std::string file = std::string(pid) + "/cmdline";
  const bv::UniqueFd fd(::openat(proc_fd, file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string_view args(buf, static_cast<size_t>(n));
  return base_name(args.substr(0, args.find('\0')));
}

}  // namespace

std::optional<std::vector<ProcessNames>> snapshot_processes() {
  const bv::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  // The listing reads a descriptor of its own; the names are read relative to `proc`.
  bv::UniqueFd listing = bv::duplicate_fd(proc.get());
  if (!listing) return std::nullopt;
  const bv::UniqueDir dir = bv::UniqueDir::over(listing);
  if (!dir) return std::nullopt;
  const int proc_fd = proc.get();
  std::vector<ProcessNames> out;
  while (const dirent* e = ::readdir(dir.get())) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) {
      continue;
    }
    ProcessNames p{read_exe_name(proc_fd, name), read_argv0_name(proc_fd, name)};
    // A process that ended during the scan has neither; it does not count.
    if (!p.exe.empty() || !p.argv0.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lumaret
