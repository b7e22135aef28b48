#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bv {

namespace fs = std::filesystem;

namespace {

ErrorCode code_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::refused;
    case ETIMEDOUT:
      return ErrorCode::timed_out;
    case EINTR:
    case ECANCELED:
      return ErrorCode::cancelled;
    default:
      return ErrorCode::io;
  }
}

}  // namespace

Error os_error(int code) {
  return Error{std::system_category().message(code) + " (os error " + std::to_string(code) + ")",
               code, code_of_errno(code)};
}

fs::path atomic_temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

namespace {

// Closes the descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Result<void> write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view content,
                               AtomicWriteOptions options) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return fail("the path has no parent folder", ErrorCode::invalid_input);
  }

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  fs::path tmp = options.temp_path;
  if (tmp.empty()) {
    tmp = atomic_temp_path(path);
    if (!options.json_temp_name) (tmp = path) += ".tmp";
  }
  Fd file{::open(tmp.c_str(), O_NOFOLLOW | O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666)};
  if (file.fd < 0) return std::unexpected(os_error(errno));

  // From here on the temporary file is ours: remove it on any failure so that no partial file
  // is left beside the target.
  auto abandon = [&](Error e) -> Result<void> {
    if (file.fd >= 0) ::close(file.release());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  if (auto r = write_all(file.fd, content); !r) return abandon(r.error());
  if (options.executable && ::fchmod(file.fd, 0755) != 0) return abandon(os_error(errno));
  if (auto r = fsync_retry(file.fd); !r) return abandon(r.error());
  if (::close(file.release()) != 0) return abandon(os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(os_error(errno));

  if (options.sync_parent) {
    // The file is in place; this makes the new name itself durable.
    Fd dir{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return std::unexpected(os_error(errno));
    if (auto r = fsync_retry(dir.fd); !r) return r;
  }
  return {};
}

Result<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  auto too_large = [&] {
    return std::unexpected(
        Error{"file is larger than " + std::to_string(max_bytes) + " bytes", EFBIG,
              ErrorCode::invalid_input});
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large();
  }
  std::string out;
  // The size may change while reading; the cap is enforced on what is actually read.
  std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t old = out.size();
    std::size_t want = std::min(chunk, max_bytes + 1 - old);
    out.resize(old + want);
    ssize_t n = ::read(file.fd, out.data() + old, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

}  // namespace bv
