#pragma once
// A folder whose files the program may not write once sealed: a file system mounted read-only for
// the superuser (whom no file mode stops), read-only files for anyone else.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace bv::testutil {

class ReadOnlyStore {
 public:
  ReadOnlyStore() {
    char tmpl[] = "/tmp/bv-store-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl)) dir_ = made;
    if (::geteuid() == 0) {
      mounted_ = !dir_.empty() && ::mount("none", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
      reason_ = "Read-only file system (os error 30)";
    } else {
      reason_ = "Permission denied (os error 13)";
    }
  }
  ~ReadOnlyStore() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ReadOnlyStore(const ReadOnlyStore&) = delete;
  ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The reason a write into the sealed store fails with.
  const std::string& reason() const { return reason_; }

  // Makes what the folder holds read-only. False when that cannot be done here (a superuser
  // that may not mount).
  bool seal() {
    if (::geteuid() != 0) {
      for (const auto& file : std::filesystem::directory_iterator(dir_)) {
        std::filesystem::permissions(file.path(), std::filesystem::perms::owner_read);
      }
      return !dir_.empty();
    }
    return mounted_ &&
           ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace bv::testutil
