#include "platform/linux/web_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/unique_fd.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

// The engine's trees are a few levels deep (records below partitions below types); a deeper one
// is no tree of its.
constexpr int kMaxDepth = 16;

// Why the engine could not use an entry of this type, or empty when it can.
std::string unusable_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "is a pipe";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  return {};
}

mode_t mode_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    case DT_LNK:
      return S_IFLNK;
    default:
      return 0;
  }
}

class Walk {
 public:
  // `rights`: whether the program's rights on each file are looked at as well (see `entry`).
  void folder(int fd, const fs::path& path, int depth, bool rights = true) {
    DIR* listing = ::fdopendir(::dup(fd));
    if (!listing) return;
    std::vector<std::pair<std::string, mode_t>> entries;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name.find(kSetAsideSuffix) != std::string_view::npos) {
        continue;
      }
      entries.emplace_back(std::string(name), mode_of(e->d_type));
    }
    ::closedir(listing);
    // Renames happen after the listing, which they would otherwise disturb; in the order of the
    // names, so that the lines come in the same order at every start.
    std::sort(entries.begin(), entries.end());
    for (auto& [name, mode] : entries) {
      if (mode == 0) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        mode = st.st_mode & S_IFMT;
      }
      entry(fd, path / name, name, mode, depth, rights);
    }
  }

  std::vector<SetAside> found;

 private:
  void entry(int fd, const fs::path& path, const std::string& name, mode_t mode, int depth,
             bool rights) {
    if (S_ISLNK(mode)) {
      // The engine makes no links; one the user made to a file or folder elsewhere is followed
      // by the engine as the user meant, one to a pipe or a device would hold it all the same.
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, 0) != 0) return;
      if (std::string why = unusable_type(st.st_mode); !why.empty()) {
        set_aside(path, "leads to " + why.substr(3));
      }
      return;
    }
    if (std::string why = unusable_type(mode); !why.empty()) {
      set_aside(path, why);
      return;
    }
    if (S_ISDIR(mode)) {
      if (::faccessat(fd, name.c_str(), R_OK | W_OK | X_OK, 0) != 0 && errno == EACCES) {
        set_aside(path, "is a folder the program may not read or write");
        return;
      }
      if (depth >= kMaxDepth) return;
      UniqueFd sub(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // The cache's records and blobs are many (tens of thousands in a large cache) and read one
      // at a time as pages ask for them: one the program may not read is a miss the engine gets
      // over, and looking at the rights of each would cost the start a look per file. Their
      // types come with the listing, free.
      if (sub) folder(sub.get(), path, depth + 1, rights && name != "Records" && name != "Blobs");
      return;
    }
    if (rights && S_ISREG(mode) && ::faccessat(fd, name.c_str(), R_OK | W_OK, 0) != 0 &&
        errno == EACCES) {
      set_aside(path, "is a file the program may not read or write");
    }
  }

  void set_aside(const fs::path& path, std::string why) {
    found.push_back({path, std::move(why), move_aside(path, kSetAsideSuffix)});
  }
};

}  // namespace

std::vector<SetAside> set_aside_unusable_web_files(const std::vector<fs::path>& folders) {
  Walk walk;
  for (const fs::path& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd) walk.folder(fd.get(), folder, 0);
  }
  return std::move(walk.found);
}

std::string set_aside_line(const SetAside& entry) {
  if (entry.moved_to) {
    return "The web views' file " + entry.path.string() + " " + entry.why + " and was moved to " +
           entry.moved_to->string() + "; the web views make it anew.";
  }
  return "The web views' file " + entry.path.string() + " " + entry.why +
         " and could not be moved aside (" + entry.moved_to.error().text +
         "); the web views may fail to start.";
}

std::vector<std::string> carry_over_local_storage(const fs::path& from, const fs::path& to) {
  std::vector<std::string> problems;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool storage = name.ends_with(".localstorage") || name.ends_with(".localstorage-wal") ||
                         name.ends_with(".localstorage-shm");
    std::error_code kind_ec;
    if (storage && it->symlink_status(kind_ec).type() == fs::file_type::regular) {
      files.push_back(it->path());
    }
  }
  if (files.empty()) return problems;
  // A database moved without its log would lose what the log still holds.
  std::ranges::stable_partition(
      files, [](const fs::path& p) { return !p.filename().string().ends_with(".localstorage"); });
  fs::create_directories(to, ec);
  for (const fs::path& file : files) {
    const fs::path target = to / file.filename();
    std::error_code exists_ec;
    if (fs::exists(fs::symlink_status(target, exists_ec))) continue;
    if (std::error_code moved; fs::rename(file, target, moved), moved) {
      problems.push_back("Could not move " + file.string() + " to " + target.string() + ": " +
                         moved.message());
    }
  }
  return problems;
}

}  // namespace bv::platform
