#pragma once
// Small helpers for engine tests: a private temporary folder and whole-file text access.
#include <filesystem>
#include <string>

namespace lumaret::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// guard ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating the missing folders above it.
void write_text(const std::filesystem::path& path, const std::string& text);
// The whole content of `path`, or "<missing>" when it cannot be read.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

}  // namespace lumaret::testing
