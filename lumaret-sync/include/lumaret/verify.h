#pragma once
// Verification and staging: turns every entry that the plan does not leave in place into a
// verified file `stage/<index>` in the job folder, produced from its range's part file (copied
// for store, inflated for deflate) or copied from an unchanged file of the installed release.
// A file takes its staged name only after its size, CRC-32 and SHA-256 matched the manifest and
// it was flushed, so `stage` only ever holds good files, whatever moment a crash comes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/plan.h"
#include "lumaret/request.h"

namespace lumaret {

inline constexpr std::size_t kMaxVerifyWorkers = 8;
// Pieces in which entries are read, hashed and written (the cancel flag is tested before each).
inline constexpr std::size_t kVerifyChunk = 1048576;
// Input pieces fed to the raw inflater.
inline constexpr std::size_t kInflateInputChunk = 32768;

class DownloadWatch;

// Stages every CopyLocal and Fetch entry that has no staged file yet, with up to 8 workers.
// Returns the number of byte ranges that produced an entry failing verification (their part
// files are deleted, so the next download fetches them again), or Cancelled, or Io (the first
// error of any worker; part files are then left as they are).
// With a `watch` (made for `plan.ranges`), this runs beside the download that fills the part
// files: each entry waits until its bytes are there, and an error abandons the download.
[[nodiscard]] Result<std::size_t> verify_entries(const std::filesystem::path& root,
                                                 const std::filesystem::path& job_dir,
                                                 const Manifest& manifest, const Plan& plan,
                                                 const InstallRequest& request,
                                                 DownloadWatch* watch = nullptr);

// Workers for `entries` entries to stage when the system offers `processors` processors (0:
// unknown, counted as 4): at least one, at most 8, never more than the entries.
[[nodiscard]] std::size_t verify_worker_count(std::size_t processors, std::size_t entries);

// Processors that the system makes available to this process (0 when it cannot tell).
[[nodiscard]] std::size_t available_processors();

// Reusable working memory of one worker: the read/write buffer and the inflater.
struct StageBuffers;

// Produces entry `index` into `stage/<index>`. True when staged; false when its data failed
// verification (nothing is left under a tmp or stage name for it). `range` is the entry's byte
// range, none for CopyLocal entries and empty files. `buffers` may be null (allocated here).
// The workers of verify_entries pass buffers that collect verified files for a later flush and
// rename in groups (one flush of the whole file system for a batch of all workers' files, or
// overlapping flushes of each worker's files); for them true means verified, and the file has
// its staged name once its group is flushed, before verify_entries returns.
[[nodiscard]] Result<bool> stage_entry(const std::filesystem::path& root,
                                       const std::filesystem::path& job_dir, const Entry& entry,
                                       std::size_t index, const EntryAction& action,
                                       const ByteRange* range, const InstallRequest& request,
                                       StageBuffers* buffers = nullptr);

}  // namespace lumaret
