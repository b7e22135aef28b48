#pragma once
// The library listing that the website polls: the roots after detection, every installed or
// interrupted mod of every game folder, and a snapshot of the install jobs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "library/library.h"

namespace bv::library {

// One mod found in a game folder. Field order is the key order of its JSON.
struct InstalledMod {
  Simulator simulator = Simulator::bv;
  std::string mod_id;
  std::string status;  // "installed", "damaged", "missing" or "interrupted"
  std::optional<std::string> file_id;
  std::optional<std::string> version;
  std::optional<std::string> target_file_id;
  std::optional<std::string> release_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> installed_at;  // ms since 1970
};

struct LibraryListing {
  Roots roots;
  std::vector<InstalledMod> installed;  // empty whenever `error` is set
  std::vector<LibraryJob> jobs;
  std::optional<std::string> error;
};

// Detects missing roots, scans every target folder of every root, and copies the jobs. Every
// failure of detection or of the scan is reported in `error`, never as a failed call.
[[nodiscard]] LibraryListing list_library(Library& library)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

// The listing's JSON: automaticRoots, evoExternalLiveries, roots, installed, jobs, error. Fails
// only for a root that is not valid UTF-8 (kInvalidUtf8PathText).
[[nodiscard]] Result<std::string> listing_json(const LibraryListing& listing);

}  // namespace bv::library

template <>
struct bv::json::Record<bv::library::InstalledMod> {
  using M = bv::library::InstalledMod;
  static constexpr std::string_view name = "InstalledMod";
  static constexpr auto fields = std::tuple{bv::json::field("simulator", &M::simulator),
                                            bv::json::field("modId", &M::mod_id),
                                            bv::json::field("status", &M::status),
                                            bv::json::field("fileId", &M::file_id),
                                            bv::json::field("version", &M::version),
                                            bv::json::field("targetFileId", &M::target_file_id),
                                            bv::json::field("releaseId", &M::release_id),
                                            bv::json::field("sizeBytes", &M::size_bytes),
                                            bv::json::field("installedAt", &M::installed_at)};
};

// The job's wire form: its cancel flag and its running and discard marks stay in the process.
template <>
struct bv::json::Record<bv::library::LibraryJob> {
  using J = bv::library::LibraryJob;
  static constexpr std::string_view name = "LibraryJob";
  static constexpr auto fields = std::tuple{
      bv::json::field("simulator", &J::simulator),  bv::json::field("modId", &J::mod_id),
      bv::json::field("fileId", &J::file_id),       bv::json::field("phase", &J::phase),
      bv::json::field("bytesDone", &J::bytes_done), bv::json::field("bytesTotal", &J::bytes_total),
      bv::json::field("error", &J::error),          bv::json::field("errorCode", &J::error_code)};
};
