#include "lumaret/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "download_watch.h"
#include "fs.h"
#include "net/http_policy.h"
#include "range_head.h"
#include "worker_pool.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kBodyBufferSize = 1048576;
// The part file is written in whole, aligned pieces of this many bytes (counted from its first
// byte), so that the kernel caches it in few large pages instead of many small ones: a write
// that starts or ends between two such bounds is cached in a run of smaller pages. Only the
// piece that ends the range, and bytes that have waited the limits' `gather_wait` (a slow
// answer), are written short, so that progress and the verification beside the download never
// wait long.
constexpr std::size_t kWriteUnit = kBodyBufferSize;

Error io_message(IoKind kind, std::string text) {
  return Error::io(IoError::with_message(kind, std::move(text)));
}

Error io_from(std::error_code ec) { return Error::io(IoError::from_error_code(ec)); }

// Deletes one file of the job folder through the file layer (so that crash tests see it); a
// file that is already gone counts as deleted.
std::optional<Error> remove_if_present(const stdfs::path& path) {
  auto ec = fs::file_ops().remove_file(path);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_from(ec);
  return std::nullopt;
}

bool has_stage_gap(const stdfs::path& job, const ByteRange& range) {
  for (std::size_t index : range.entries) {
    if (!something_at(stage_path(job, index))) return true;
  }
  return false;
}

// Length of a part file, when it can be read.
std::optional<std::uint64_t> part_length(const stdfs::path& path) {
  auto st = fs::file_ops().lstat(path);
  if (!st || !st->is_regular()) return std::nullopt;
  return st->size;
}

std::string debug_quoted(const std::optional<std::string>& header) {
  if (!header) return "None";
  std::string out = "Some(\"";
  for (char c : *header) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\")";
}

struct Shared {
  const stdfs::path& job;
  const Manifest& manifest;
  std::string_view url;
  const InstallRequest& request;
  const DownloadLimits& limits;
  DownloadWatch* watch;
  std::vector<const ByteRange*> selected;
  std::atomic<std::uint64_t> done{0};
  std::uint64_t total = 0;

  bool cancelled() const { return request.cancelled() || (watch && watch->abandoned()); }
};

// One request for the missing tail of one range.
struct Transfer {
  Shared& shared;
  const ByteRange& range;
  CURL* curl = nullptr;
  std::string expected_range;
  std::uint64_t remaining = 0;  // bytes of the range not yet taken from the answer
  stdfs::path part_file;
  fs::File part;
  // Bytes taken from the answer and not yet written to the part file. The client hands what one
  // read from the connection brought in small pieces; they are gathered here and written, and
  // counted as done, when they reach the next bound of kWriteUnit in the part file, when the
  // first of them has waited `gather_wait`, and before the transfer ends, however it ends. Made
  // once an answer is accepted.
  std::optional<ByteBuffer> buffer;
  std::size_t filled = 0;
  Clock::time_point gathering_since;  // when the first of the gathered bytes came

  long status = 0;
  bool head_done = false;
  bool accepted = false;
  RangeHead head;
  std::optional<Error> error;
  Clock::time_point started;
  Clock::time_point last_data;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->body(std::string_view(data, size * n));
  }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->tick();
  }

  std::size_t header(std::string_view line) {
    const std::size_t whole = line.size();
    if (!head.line(line)) return whole;
    // End of a head: decide on the final answer before any body byte is taken.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return whole;
    head_done = true;
    last_data = Clock::now();
    if (status == 403) {
      error = Error::url_expired();
      return 0;
    }
    if (status >= 400) {
      error = io_message(IoKind::Other, fmt::format("http status: {}", status));
      return 0;
    }
    if (!head.accepts(status, expected_range)) {
      error =
          io_message(IoKind::InvalidData, fmt::format("expected 206 {}, got {} {}", expected_range,
                                                      status, debug_quoted(head.content_range)));
      return 0;
    }
    // Only an accepted answer touches the part file.
    auto opened = fs::open_write(part_file, fs::WriteMode::Append);
    if (!opened) {
      error = Error::io(fs::io_error_at(part_file, opened.error()));
      return 0;
    }
    part = std::move(*opened);
    buffer.emplace(kWriteUnit);
    accepted = true;
    return whole;
  }

  // The part file's length: the bytes of the range that it held before this answer and those
  // taken from the answer, less those that still wait in the buffer.
  [[nodiscard]] std::uint64_t in_part_file() const {
    return range.end - range.start - remaining - filled;
  }

  // Writes the buffered bytes to the end of the part file and reports them. An error here comes
  // before any error that ended the transfer later.
  std::optional<Error> write_buffered() {
    if (filled == 0) return std::nullopt;
    const std::size_t k = filled;
    filled = 0;
    return write_taken(std::span(*buffer).first(k));
  }

  // Writes bytes taken from the answer to the end of the part file and reports them.
  std::optional<Error> write_taken(std::span<const std::byte> taken) {
    const std::size_t k = taken.size();
    if (auto ec = part.write_all(taken)) return io_from(ec);
    if (shared.watch) shared.watch->wrote(range, in_part_file());
    std::uint64_t done = shared.done.fetch_add(k) + k;
    // Nothing may unwind through the HTTP client's C frames.
    try {
      shared.request.report_progress(done, shared.total);
    } catch (const std::exception& e) {
      return io_message(IoKind::Other, e.what());
    }
    return std::nullopt;
  }

  std::size_t body(std::string_view data) {
    if (!accepted) return 0;
    if (shared.cancelled()) {
      error = Error::cancelled();
      return 0;
    }
    last_data = Clock::now();
    if (remaining == 0) return 0;  // bytes beyond the range are not taken
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, data.size()));
    for (std::size_t taken = 0; taken < k;) {
      // The bytes up to the part file's next bound of kWriteUnit.
      const std::size_t to_bound =
          kWriteUnit - static_cast<std::size_t>(in_part_file() % kWriteUnit);
      const std::size_t n = std::min(k - taken, to_bound - filled);
      if (filled == 0) gathering_since = last_data;
      std::memcpy(buffer->data() + filled, data.data() + taken, n);
      filled += n;
      taken += n;
      remaining -= n;
      if (filled == to_bound || remaining == 0) {
        if (auto e = write_buffered()) {
          error = std::move(e);
          return 0;
        }
      }
    }
    return k == data.size() ? data.size() : 0;
  }

  // Called by the client often while bytes flow and about once a second while none do.
  int tick() {
    if (filled > 0 && Clock::now() - gathering_since >= shared.limits.gather_wait) {
      if (auto e = write_buffered()) {
        error = std::move(e);
        return 1;
      }
    }
    if (shared.cancelled()) {
      error = Error::cancelled();
      return 1;
    }
    auto now = Clock::now();
    if (!head_done) {
      curl_off_t sent_at = 0;  // microseconds from the start to the request being sent
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
      if (sent_at > 0 &&
          now - (started + std::chrono::microseconds(sent_at)) > shared.limits.response_head) {
        error = io_message(IoKind::TimedOut, "timeout: receive response");
        return 1;
      }
    } else if (now - last_data > shared.limits.per_read) {
      error = io_message(IoKind::TimedOut, "timeout: per read");
      return 1;
    }
    return 0;
  }
};

// One worker's handle, kept across its ranges so that the connection is reused. Proxies, trust and
// protocols are the program's one HTTP policy; the time limits and headers are the download's.
class Client {
 public:
  Client(const DownloadLimits& limits, std::string_view url) : curl_(curl_easy_init()) {
    if (!curl_) return;
    if (auto policy = bv::net::apply_http_policy(curl_, url); !policy) {
      policy_error_ = policy.error().text;
      return;
    }
    headers_ = curl_slist_append(nullptr, "Accept-Encoding: identity");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kBodyBufferSize);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
  }
  ~Client() {
    if (curl_) curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURL* handle() const { return curl_; }
  // Why the handle cannot be used ("" when it can).
  std::string setup_error() const {
    if (!curl_) return "cannot create an HTTP client";
    return policy_error_;
  }
  const char* error_text(CURLcode rc) const {
    return errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  }
  void clear_error() { errbuf_[0] = 0; }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string policy_error_;
};

Result<void> download_range(Client& client, Shared& shared, const ByteRange& range) {
  const std::uint64_t size = range.end - range.start;
  const stdfs::path part_file = part_path(shared.job, range);

  std::uint64_t have = part_length(part_file).value_or(0);
  if (have > size) {
    if (auto e = remove_if_present(part_file)) return fail(std::move(*e));
    have = 0;
  }
  if (shared.watch) shared.watch->wrote(range, have);
  if (have == size) {
    if (shared.watch) shared.watch->closed(range);
    return {};
  }

  Transfer t{shared, range};
  t.curl = client.handle();
  t.expected_range = fmt::format("bytes {}-{}/{}", range.start + have, range.end - 1,
                                 shared.manifest.archive_size);
  t.remaining = size - have;
  t.part_file = part_file;
  t.started = Clock::now();
  t.last_data = t.started;

  CURL* c = client.handle();
  std::string url(shared.url);
  std::string byte_range = fmt::format("{}-{}", range.start + have, range.end - 1);
  client.clear_error();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RANGE, byte_range.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // Every byte taken reaches the part file, so that the next run resumes after it.
  if (auto e = t.write_buffered()) return fail(std::move(*e));

  if (t.error) return fail(std::move(*t.error));
  if (t.accepted && t.remaining == 0) {
    if (auto ec = t.part.close()) return fail(io_from(ec));
    if (shared.watch) shared.watch->closed(range);
    return {};
  }
  if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) {
    // The answer ended before the range was complete.
    return fail(Error::io(IoError::from_kind(IoKind::UnexpectedEof)));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && !t.head_done) {
    curl_off_t connected = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) return fail(io_message(IoKind::TimedOut, "timeout: connect"));
  }
  return fail(io_message(IoKind::Other, client.error_text(rc)));
}

}  // namespace

Result<void> download_ranges(const stdfs::path& job_dir, const Manifest& manifest,
                             std::span<const ByteRange> ranges, std::string_view url,
                             const InstallRequest& request, const DownloadLimits& limits,
                             DownloadWatch* watch) {
  // Whatever way this returns, a verification waiting for bytes learns that no more will come.
  struct Finish {
    DownloadWatch* watch;
    ~Finish() {
      if (watch) watch->finish();
    }
  } finish{watch};
  Shared shared{job_dir, manifest, url, request, limits, watch};
  for (const auto& r : ranges) {
    if (has_stage_gap(job_dir, r)) {
      shared.selected.push_back(&r);
    } else if (watch) {
      watch->closed(r);
    }
  }
  if (shared.selected.empty()) return {};

  if (auto ec = fs::create_dirs(job_dir / "dl")) return fail(io_from(ec));

  std::uint64_t done = 0;
  for (const ByteRange* r : shared.selected) {
    shared.total += r->end - r->start;
    done += std::min(part_length(part_path(job_dir, *r)).value_or(0), r->end - r->start);
  }
  shared.done = done;
  bv::net::curl_init_once();

  return detail::run_worker_pool(
      shared.selected.size(), kMaxDownloadWorkers,
      [&shared] { return Client(shared.limits, shared.url); },
      [&shared](Client& client, std::size_t i) -> std::optional<Error> {
        if (auto why = client.setup_error(); !why.empty()) {
          return io_message(IoKind::Other, std::move(why));
        }
        if (auto r = download_range(client, shared, *shared.selected[i]); !r) {
          return std::move(r.error());
        }
        return std::nullopt;
      });
}

Result<void> download_ranges(const stdfs::path& job_dir, const Manifest& manifest,
                             std::span<const ByteRange> ranges, const bv::net::Url& url,
                             const InstallRequest& request, const DownloadLimits& limits,
                             DownloadWatch* watch) {
  return download_ranges(job_dir, manifest, ranges, url.serialize(true), request, limits, watch);
}

}  // namespace lumaret
