#pragma once
// Ranged download: brings the archive bytes that an install still needs into the job folder,
// one part file per byte range, with HTTP range requests, up to four at a time.
//
// A part file holds the first L bytes of its range exactly as the host sent them, so an
// interrupted run resumes by asking only for the bytes after its end. An answer is accepted only
// when it is 206 with exactly the expected Content-Range; that is checked before the first body
// byte is taken, so a host that ignores ranges is refused at once instead of being read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/plan.h"
#include "lumaret/request.h"
#include "net/url.h"

namespace lumaret {

inline constexpr std::size_t kMaxDownloadWorkers = 4;

// Tells a verification running beside the download what has arrived (see download_watch.h).
class DownloadWatch;

// Time limits of the download client. No overall limit: a large archive may take as long as it
// needs while bytes keep coming.
struct DownloadLimits {
  std::chrono::milliseconds connect{15000};
  // From the request being sent to the end of the answer's head.
  std::chrono::milliseconds response_head{30000};
  // Longest wait for the next body bytes.
  std::chrono::milliseconds per_read{30000};
  // How long taken bytes may wait to be gathered into a whole piece of the part file before
  // they are written (and reported) as they are: what a slow answer's progress lags behind.
  std::chrono::milliseconds gather_wait{100};
};

// Downloads every range of `ranges` that still has an entry without a staged file into its part
// file below `job_dir`, continuing part files that are already there. Reports progress through
// `request.progress` (from the worker threads) and stops on `request.cancel`.
// Errors: Cancelled; UrlExpired for a 403 answer; Io for everything else (the first error of any
// worker wins; what every range wrote before it stays in its part file).
// With a `watch`, every byte written, every part file completed and the end of the download are
// told to it, and the download stops as if cancelled once the watch is abandoned. `ranges` must
// then be the span that the watch was made for.
[[nodiscard]] Result<void> download_ranges(const std::filesystem::path& job_dir,
                                           const Manifest& manifest,
                                           std::span<const ByteRange> ranges,
                                           const bv::net::Url& url, const InstallRequest& request,
                                           const DownloadLimits& limits = {},
                                           DownloadWatch* watch = nullptr);

// The same with the URL as text, which must be exactly the text of the URL that
// `check_download_url` accepted (its serialisation without fragment).
[[nodiscard]] Result<void> download_ranges(const std::filesystem::path& job_dir,
                                           const Manifest& manifest,
                                           std::span<const ByteRange> ranges, std::string_view url,
                                           const InstallRequest& request,
                                           const DownloadLimits& limits = {},
                                           DownloadWatch* watch = nullptr);

}  // namespace lumaret
