#pragma once
// Builds release archives and their manifests for the engine's tests and benchmarks.
//
// Two layouts: a plain archive (entries' stored bytes laid one after the other, with optional
// filler between them), and a real ZIP archive whose entries' data offsets serve as the
// manifest's byte ranges (`unzip -t` accepts it). Digests and CRCs are computed here with
// OpenSSL and ISA-L directly, independently of the engine's codec layer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaret/manifest.h"

namespace lumaret::test {

struct FileSpec {
  std::string path;
  std::string content;
  Method method = Method::Store;
  // Filler bytes put in front of this entry's stored bytes (plain layout only).
  std::uint64_t gap_before = 0;
};

struct Release {
  std::string archive;
  Manifest manifest;
};

// Plain layout, entries in the given order. `roots` and ids go into the manifest as given.
Release build_release(const std::vector<FileSpec>& files, const std::string& mod_id = "demo-mod",
                      const std::vector<std::string>& roots = {});

// ZIP layout: a local header, then the stored bytes of each file, then the central directory.
Release build_zip_release(const std::vector<FileSpec>& files,
                          const std::string& mod_id = "demo-mod",
                          const std::vector<std::string>& roots = {});

// The ZIP layout written one file at a time, so that a large archive never needs to sit in
// memory: each file's local header and stored bytes go to `out` as the file is added, the central
// directory at `finish`, which returns `manifest` with the entries and archive size filled in.
class ZipWriter {
 public:
  ZipWriter(std::function<void(std::string_view)> out, Manifest manifest);
  void add(const FileSpec& file);
  [[nodiscard]] Manifest finish();

 private:
  void write(std::string_view bytes);

  std::function<void(std::string_view)> out_;
  Manifest manifest_;
  std::string central_;
  std::uint64_t at_ = 0;
};

// Raw deflate (no zlib or gzip framing) of `data`, by ISA-L.
std::string deflate_raw(std::string_view data);
// Deterministic incompressible bytes.
std::string random_bytes(std::size_t n, std::uint32_t seed);
// Deterministic compressible text.
std::string text_bytes(std::size_t n, std::uint32_t seed);
std::string sha256_hex_of(std::string_view data);
std::uint32_t crc32_of(std::string_view data);

// Writes the archive (and, when `manifest_path` is not empty, the manifest as JSON).
void write_release(const Release& release, const std::filesystem::path& archive_path,
                   const std::filesystem::path& manifest_path = {});

}  // namespace lumaret::test
