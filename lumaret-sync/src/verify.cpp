#include "lumaret/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/codec.h"
#include "base/thread_annotations.h"
#include "byte_buffer.h"
#include "download_watch.h"
#include "fs.h"
#include "lumaret/paths.h"
#include "sha256_lanes.h"
#include "stage_pairs.h"
#include "worker_pool.h"

namespace lumaret {

namespace {

namespace stdfs = std::filesystem;

Error io_from(std::error_code ec) { return Error::io(IoError::from_error_code(ec)); }

// Verified files that one worker collects before it flushes them. A flush waits for a journal
// commit and a disk flush; the writes of a group are started as each file verifies, and the
// group's flushes go out together, so that the file system serves them with few of either.
constexpr std::size_t kFlushGroup = 64;

// Where one flush of the whole file system can be relied on, small files wait for such a flush
// instead, together with those of all workers, up to this many files or bytes. The bounds keep
// the list short and limit the work that a crash before the flush throws away. A larger file's
// flush is mostly the writing of its own data, which the workers' own flushes spread best.
constexpr std::uint64_t kBatchFileMax = 128 << 10;
constexpr std::size_t kBatchFiles = 8192;
constexpr std::uint64_t kBatchBytes = std::uint64_t{256} << 20;

// How many files without a name the shared batch may hold open at once, waiting and being
// named: a share of the open-file limit, less what the workers' own groups may hold. Below
// kMinHeldFiles the batch holds none, and its files take temporary names instead.
constexpr std::size_t kMinHeldFiles = 64;
std::size_t held_file_budget() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kBatchFiles;
  const std::size_t share = static_cast<std::size_t>(lim.rlim_cur) / 2;
  const std::size_t groups = kMaxVerifyWorkers * kFlushGroup;
  const std::size_t budget = share > groups ? std::min(share - groups, 2 * kBatchFiles) : 0;
  return budget < kMinHeldFiles ? 0 : budget;
}

// Gives the flushed file `file` of open_unnamed the staged name `to`. The staging list holds
// only entries without a staged file, but a name that is there anyway (left by an older run)
// is replaced, as a rename would replace it.
std::error_code link_staged(fs::File& file, const stdfs::path& to) {
  auto& ops = fs::file_ops();
  std::error_code ec = ops.link_file(file.fd(), to);
  if (ec == std::errc::file_exists) {
    ec = ops.remove_file(to);
    if (!ec || ec == std::errc::no_such_file_or_directory) ec = ops.link_file(file.fd(), to);
  }
  if (ec) return ec;
  return file.close();
}

}  // namespace

// Verified files of all workers that take their staged names together, after one flush of the
// whole file system that holds the job folder. A file with a temporary name is closed while it
// waits: the flush reaches it through its file system. A file without a name stays open until
// it is named; their number is bounded (held_file_budget), and a worker that would exceed it
// waits until an earlier batch has named its files. `anchor` is the stage folder, opened before
// any file of the batch was written, so that the flush reports every write-back error met since
// on that file system.
class StageBatch {
 public:
  StageBatch(const stdfs::path& job_dir, fs::Fd anchor)
      : job_dir_(job_dir), anchor_(anchor), held_budget_(held_file_budget()) {}

  // Whether files without a name may wait here (open) for the batch's flush.
  [[nodiscard]] bool holds_open_files() const { return held_budget_ > 0; }

  // Adds a verified file of `bytes` bytes after its write-back was started: the open `file`
  // without a name, or, when `file` is closed, tmp/<index> or `part` when the part file itself
  // becomes the staged file. When that fills the batch, this call flushes and names it.
  std::optional<Error> add(std::size_t index, stdfs::path part, std::uint64_t bytes,
                           fs::File file = {}) EXCLUDES(mutex_, flush_mutex_) {
    std::vector<Waiting> full;
    {
      bv::MutexLock lock(mutex_);
      if (file.is_open()) {
        // Half the budget waits here; the other half may be in a batch that is being named.
        room_.wait(lock, [this]() REQUIRES(mutex_) { return held_ < held_budget_; });
        ++held_;
        ++waiting_open_;
      }
      waiting_.push_back(Waiting{index, std::move(part), std::move(file)});
      bytes_ += bytes;
      if (waiting_.size() < kBatchFiles && bytes_ < kBatchBytes &&
          (waiting_open_ == 0 || 2 * waiting_open_ < held_budget_)) {
        return std::nullopt;
      }
      full.swap(waiting_);
      bytes_ = 0;
      waiting_open_ = 0;
    }
    return promote(full);
  }

  // Flushes and names what is left; after the last add.
  std::optional<Error> finish() EXCLUDES(mutex_, flush_mutex_) {
    std::vector<Waiting> rest;
    {
      bv::MutexLock lock(mutex_);
      rest.swap(waiting_);
      bytes_ = 0;
      waiting_open_ = 0;
    }
    return promote(rest);
  }

 private:
  struct Waiting {
    std::size_t index;
    stdfs::path part;  // empty: tmp/<index>, or `file` when that is open
    fs::File file;     // a file without a name, open until it is named
  };

  // Flushes the file system once, then gives each file its staged name. The flushes run one at
  // a time: a write-back error is reported to one flush only, and once one has failed no file
  // of any batch may take a staged name, since its data may be the data that was lost. Files
  // without a name that are not named are closed, which discards them.
  std::optional<Error> promote(std::vector<Waiting>& files) EXCLUDES(mutex_, flush_mutex_) {
    if (files.empty()) return std::nullopt;
    const auto released = static_cast<std::size_t>(std::count_if(
        files.begin(), files.end(), [](const Waiting& w) { return w.file.is_open(); }));
    std::optional<Error> error = flush_and_name(files);
    for (Waiting& w : files) (void)w.file.close();
    if (released > 0) {
      bv::MutexLock lock(mutex_);
      held_ -= released;
      room_.notify_all();
    }
    return error;
  }

  std::optional<Error> flush_and_name(std::vector<Waiting>& files) EXCLUDES(flush_mutex_) {
    auto& ops = fs::file_ops();
    {
      bv::MutexLock lock(flush_mutex_);
      if (failed_) return failed_;
      if (auto ec = ops.sync_file_system(anchor_)) {
        failed_ = io_from(ec);
        return failed_;
      }
    }
    for (Waiting& w : files) {
      const stdfs::path to = stage_path(job_dir_, w.index);
      std::error_code ec;
      if (w.file.is_open()) {
        ec = link_staged(w.file, to);
      } else {
        ec = ops.rename(w.part.empty() ? tmp_path(job_dir_, w.index) : w.part, to);
      }
      if (ec) return io_from(ec);
    }
    return std::nullopt;
  }

  const stdfs::path& job_dir_;
  const fs::Fd anchor_;
  const std::size_t held_budget_;
  bv::Mutex mutex_;
  std::condition_variable_any room_;
  std::vector<Waiting> waiting_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_open_ GUARDED_BY(mutex_) = 0;
  std::size_t held_ GUARDED_BY(mutex_) = 0;  // open files, waiting or being named
  bv::Mutex flush_mutex_;
  std::optional<Error> failed_ GUARDED_BY(flush_mutex_);
};

// A verified temporary file waiting for its flush and its staged name; `from` is empty for a
// file without a name.
struct PendingStage {
  fs::File file;
  std::filesystem::path from, to;
};

struct StageBuffers {
  StageBuffers() = default;
  // For verify_entries' workers: verified files wait in `pending` and are flushed and renamed
  // in groups; small ones go to `shared` instead when it is given.
  explicit StageBuffers(StageBatch* shared, bv::Mutex& naming)
      : batch(shared),
        group_flushes(true),
        flushes(fs::file_ops().flush_queue(kFlushGroup)),
        names(&naming) {
    pending.reserve(kFlushGroup);
  }
  ByteBuffer chunk{kVerifyChunk};
  ByteBuffer input{kInflateInputChunk};
  bv::RawInflater inflater;
  // For the second entry of a pair, made when a worker first stages a pair with a deflated one.
  std::unique_ptr<ByteBuffer> second_input;
  std::unique_ptr<bv::RawInflater> second_inflater;
  StageBatch* batch = nullptr;
  bool group_flushes = false;
  // The flushes of the files in `pending`, each started as its file verified.
  std::unique_ptr<fs::FlushQueue> flushes;
  std::vector<PendingStage> pending;
  // Taken by each worker while it gives the files of its group their staged names.
  bv::Mutex* names = nullptr;
  // Cleared once the job folder's file system refused a file without a name.
  bool unnamed_files = true;

  // Whether a verified file of `size` bytes waits for the shared batch's flush.
  [[nodiscard]] bool batched(std::uint64_t size) const {
    return batch != nullptr && size <= kBatchFileMax;
  }
};

namespace {

std::span<const std::uint8_t> as_u8(std::span<const std::byte> data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

struct Check {
  std::uint64_t count = 0;
  bv::Crc32 crc;
  Sha256Lane sha;

  void add(std::span<const std::byte> data) {
    crc.update(as_u8(data));
    sha.update(as_u8(data));
    count += data.size();
  }
  // add(da) on `a` and add(db) on `b`, their digests' rounds interleaved.
  static void add_pair(Check& a, std::span<const std::byte> da, Check& b,
                       std::span<const std::byte> db) {
    Sha256Lane::update_pair(a.sha, as_u8(da), b.sha, as_u8(db));
    a.crc.update(as_u8(da));
    b.crc.update(as_u8(db));
    a.count += da.size();
    b.count += db.size();
  }
  // Finishes the digest: call once.
  bool matches(const Entry& e) {
    if (!verdict) {
      verdict = count == e.size && crc.value() == e.crc32 && Sha256Text(sha.finish()) == e.sha256;
    }
    return *verdict;
  }
  std::optional<bool> verdict;
};

bool corrupt_kind(const IoError& e) {
  return e.kind() == IoKind::InvalidInput || e.kind() == IoKind::InvalidData ||
         e.kind() == IoKind::UnexpectedEof;
}

// Moves the read position of `file` to `pos`. Descriptors of the file layer are plain, so lseek
// works; a layer that cannot seek is served by reading forward instead.
std::error_code seek_to(fs::File& file, std::uint64_t pos, std::span<std::byte> scratch) {
  if (::lseek(file.fd(), static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(pos)) return {};
  while (pos > 0) {
    auto n = file.read(scratch.first(std::min<std::uint64_t>(pos, scratch.size())));
    if (!n) return n.error();
    if (*n == 0) return fs::errno_code(EIO);
    pos -= *n;
  }
  return {};
}

// The bytes of one entry, produced piece by piece from their source under the read limit of
// size + 1 bytes: the stored bytes themselves (of a part file from the entry's first byte, at
// most `stored` of them, or of a whole local file), or what they inflate to. Staging an entry
// alone and staging two side by side both take their pieces from here.
class EntryBytes {
 public:
  // No bound but the read limit, for a whole file.
  static constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

  // `inflater` (reset here) and `input_buffer` are given for a deflated entry.
  EntryBytes(fs::File source, std::uint64_t size, std::uint64_t stored,
             bv::RawInflater* inflater = nullptr, std::span<std::byte> input_buffer = {})
      : source_(std::move(source)),
        limit_(size + 1),
        left_(stored),
        inflater_(inflater),
        input_buffer_(input_buffer) {
    if (inflater_ != nullptr) {
      inflater_->reset();
    } else {
      done_ = left_ == 0;
    }
  }

  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] fs::File& source() { return source_; }

  // Produces the next piece into the front of `buf`, as much as it holds and the entry has, and
  // returns it; it is empty only when the entry has nothing more. After an error the entry is
  // done. Errors are Io: a read error with its kind, corrupt deflate data as InvalidData, a
  // stream that ends before its final block (its stored bytes used up) as UnexpectedEof.
  Result<std::span<std::byte>> next(std::span<std::byte> buf) {
    if (done_) return buf.first(0);
    auto piece = inflater_ == nullptr ? copy(buf) : inflate(buf);
    if (!piece) done_ = true;
    return piece;
  }

 private:
  Result<std::span<std::byte>> copy(std::span<std::byte> buf) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), limit_, left_}));
    auto n = source_.read(buf.first(want));
    if (!n) return fail(io_from(n.error()));
    limit_ -= *n;
    left_ -= *n;
    if (*n == 0 || limit_ == 0 || left_ == 0) done_ = true;
    return buf.first(*n);
  }

  // The decoder writes straight into `buf`; decoded bytes that did not fit wait in it for the
  // next piece, which it may give from no new input.
  Result<std::span<std::byte>> inflate(std::span<std::byte> buf) {
    const auto out = std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
    std::size_t filled = 0;
    while (filled < out.size()) {
      if (input_.empty() && left_ > 0) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(input_buffer_.size(), left_));
        auto n = source_.read(input_buffer_.first(want));
        if (!n) return fail(io_from(n.error()));
        left_ = *n == 0 ? 0 : left_ - *n;  // a part file that ends early gives no more
        input_ = std::span(reinterpret_cast<const std::uint8_t*>(input_buffer_.data()), *n);
      }
      const auto room =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - filled, limit_));
      const std::size_t offered = input_.size();
      auto made = inflater_->inflate_into(input_, out.subspan(filled, room));
      if (!made) {
        return fail(Error::io(IoError::with_message(IoKind::InvalidData, made.error().text)));
      }
      filled += *made;
      limit_ -= *made;
      // The stream's end, or more bytes than the entry's size (which fails it on its size).
      if (inflater_->finished() || limit_ == 0) {
        done_ = true;
        break;
      }
      // A call that took nothing and gave nothing, with room to give: the stream cannot go on.
      // Once every stored byte was given it was cut short; input that the decoder leaves
      // untouched is not a stream it can read.
      if (*made == 0 && input_.size() == offered) {
        if (input_.empty()) return fail(Error::io(IoError::from_kind(IoKind::UnexpectedEof)));
        return fail(Error::io(
            IoError::with_message(IoKind::InvalidData, "the deflate stream does not go on")));
      }
    }
    return buf.first(filled);
  }

  fs::File source_;
  std::uint64_t limit_;  // what the read limit still allows
  std::uint64_t left_;   // stored bytes not yet read
  bool done_ = false;
  // Deflated entries: the decoder, its input buffer, and the input read but not yet decoded.
  bv::RawInflater* inflater_;
  std::span<std::byte> input_buffer_;
  std::span<const std::uint8_t> input_;
};

// Takes the bytes of an entry into its check values and writes them to `out` when given, in
// pieces of `buf`; the cancel flag is tested before each piece.
std::optional<Error> copy_entry(EntryBytes& bytes, fs::File* out, Check& check,
                                const InstallRequest& request, std::span<std::byte> buf) {
  while (!bytes.done()) {
    if (request.cancelled()) return Error::cancelled();
    auto piece = bytes.next(buf);
    if (!piece) return std::move(piece.error());
    check.add(*piece);
    if (out != nullptr && !piece->empty()) {
      if (auto ec = out->write_all(*piece)) return io_from(ec);
    }
  }
  return std::nullopt;
}

// Deletes one file of the job folder through the file layer (so that crash tests see it); a
// file that is already gone counts as deleted.
std::optional<Error> remove_if_present(const stdfs::path& path) {
  auto ec = fs::file_ops().remove_file(path);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_from(ec);
  return std::nullopt;
}

// Deletes a temporary file that is of no use any more; one without a name (`path` empty) is
// gone once it is closed.
std::optional<Error> discard(fs::File& tmp, const stdfs::path& path) {
  (void)tmp.close();
  if (path.empty()) return std::nullopt;
  return remove_if_present(path);
}

// Opens the temporary file of entry `index`, of `size` bytes: a file without a name in the
// stage folder, which takes its staged name by a link once flushed, so that the workers share
// no folder of temporary names and no file moves between folders; tmp/<index> where the file
// system makes no such files, or where the shared batch cannot hold it open. `path` is set to
// the temporary name, or cleared for a file without a name.
fs::FsResult<fs::File> open_temp(StageBuffers& b, const stdfs::path& job_dir, std::size_t index,
                                 std::uint64_t size, stdfs::path& path) {
  auto& ops = fs::file_ops();
  path.clear();
  if (b.unnamed_files && (!b.batched(size) || b.batch->holds_open_files())) {
    auto fd = ops.open_unnamed(job_dir / "stage");
    if (fd) return fs::File(ops, *fd);
    if (fd.error() != std::errc::operation_not_supported) return std::unexpected(fd.error());
    b.unnamed_files = false;
  }
  path = tmp_path(job_dir, index);
  return fs::open_write(path, fs::WriteMode::Truncate, ops);
}

// Flushes the verified file, closes it and gives it its staged name: a file without a name
// (`from` empty) is linked there, a temporary name renamed.
std::optional<Error> promote(fs::File& file, const stdfs::path& from, const stdfs::path& to) {
  if (auto ec = file.fsync()) return io_from(ec);
  if (from.empty()) {
    if (auto ec = link_staged(file, to)) return io_from(ec);
    return std::nullopt;
  }
  if (auto ec = file.close()) return io_from(ec);
  if (auto ec = fs::file_ops().rename(from, to)) return io_from(ec);
  return std::nullopt;
}

// Promotes the collected files: once their flushes (started as each file verified) have ended,
// each file that was flushed takes its staged name, in order. A staged name therefore never
// stands for data that a power cut could lose. A file whose flush failed stays a temporary file
// (or, without a name, is gone), which means nothing, and the first such failure is returned.
//
// All staged names go into one folder, which the kernel locks for each new name; a worker that
// waits for that lock spins. The workers' groups fall due at about the same time, so each worker
// names its whole group in its turn, and the others wait for theirs asleep.
std::optional<Error> promote_pending(StageBuffers& b) {
  if (b.pending.empty()) return std::nullopt;
  const std::vector<std::error_code> flushed = b.flushes->wait();
  std::optional<Error> error;
  bv::MutexLock turn(*b.names);
  for (std::size_t i = 0; i < b.pending.size(); ++i) {
    PendingStage& p = b.pending[i];
    std::error_code ec = flushed[i];
    if (p.from.empty()) {
      if (!ec) ec = link_staged(p.file, p.to);
      (void)p.file.close();
    } else {
      if (auto closed = p.file.close(); !ec) ec = closed;
      if (!ec) ec = fs::file_ops().rename(p.from, p.to);
    }
    if (ec && !error) error = io_from(ec);
  }
  b.pending.clear();
  return error;
}

// Gives the verified temporary file (tmp/<index>, or without a name when `from` is empty) its
// staged name now, or collects it for the shared batch or its worker's group.
std::optional<Error> stage_verified(StageBuffers& b, fs::File& file, const stdfs::path& from,
                                    const stdfs::path& to, std::size_t index, std::uint64_t size) {
  if (!b.group_flushes) return promote(file, from, to);
  if (b.batched(size)) {
    // Starts the write-back of the data without waiting, so that the flush finds it under way.
    file.start_write_back();
    if (from.empty()) return b.batch->add(index, {}, size, std::move(file));
    if (auto ec = file.close()) return io_from(ec);
    return b.batch->add(index, {}, size);
  }
  // The flush starts now and writes the data back while the worker goes on; the file takes its
  // staged name once its group's flushes have ended.
  b.flushes->start(file.fd());
  b.pending.push_back(PendingStage{std::move(file), from, to});
  if (b.pending.size() >= kFlushGroup) return promote_pending(b);
  return std::nullopt;
}

// Whether `entry` is stored and alone in `range`, so that the range's part file, once verified,
// becomes its staged file.
bool fills_own_range(const Entry& entry, const EntryAction& action, const ByteRange& range) {
  return std::holds_alternative<Fetch>(action) && entry.method == Method::Store &&
         range.start == entry.offset && range.end == entry.offset + entry.csize;
}

// Entries below this size are staged one at a time: for them the digest is a small part of the
// work, and interleaving it would only change the order of their files' operations.
constexpr std::uint64_t kPairMinSize = 64 << 10;

// Whether `entry` may be staged side by side with another such entry by one worker: the bytes
// of a range, copied or inflated through a temporary file. `pairs` is the rule of the run:
// whether the processor interleaves two digests, unless a test forces it.
bool pairable(const Entry& entry, const EntryAction& action, const ByteRange* range, bool pairs) {
  return pairs && range != nullptr && std::holds_alternative<Fetch>(action) &&
         !fills_own_range(entry, action, *range) && entry.size >= kPairMinSize;
}

bool stages_pairs() {
  switch (detail::stage_pairs.load()) {
    case detail::StagePairs::Always:
      return true;
    case detail::StagePairs::Never:
      return false;
    case detail::StagePairs::ByProcessor:
      break;
  }
  return Sha256Lane::interleaves();
}

// One entry of a pair being produced from its range's part file.
struct PairSide {
  PairSide(const Entry& e, std::size_t i, const ByteRange* r) : entry(&e), index(i), range(r) {}

  // Whether its bytes are still being produced and written.
  [[nodiscard]] bool active() const { return !corrupt && bytes && !bytes->done(); }

  const Entry* entry;
  std::size_t index;
  const ByteRange* range;
  stdfs::path tmp;  // stays empty for a file without a name
  fs::File out;
  std::optional<EntryBytes> bytes;
  Check check;
  bool corrupt = false;  // its data could not be read, decoded or written as an entry's (fails it)
  // Deflated entries: the decoder and its input buffer, given before open_side.
  bv::RawInflater* inflater = nullptr;
  std::span<std::byte> input_buffer;
};

// Opens the temporary file and the part file of `side`, at the entry's first stored byte.
std::optional<Error> open_side(StageBuffers& b, const stdfs::path& job_dir, PairSide& side) {
  const Entry& entry = *side.entry;
  auto opened = open_temp(b, job_dir, side.index, entry.size, side.tmp);
  if (!opened) {
    return Error::io(
        fs::io_error_at(side.tmp.empty() ? job_dir / "stage" : side.tmp, opened.error()));
  }
  side.out = std::move(*opened);
  const stdfs::path part = part_path(job_dir, *side.range);
  auto source = fs::open_read(part);
  if (!source) return Error::io(fs::io_error_at(part, source.error()));
  if (auto ec = seek_to(*source, entry.offset - side.range->start, b.chunk)) return io_from(ec);
  side.bytes.emplace(std::move(*source), entry.size, entry.csize, side.inflater, side.input_buffer);
  return std::nullopt;
}

// An error met while producing or writing `side`: corrupt or cut-short data fails the entry, as
// in stage_entry; any other error ends the staging.
std::optional<Error> side_error(PairSide& side, Error e) {
  if (e.kind() != ErrorKind::Io || !corrupt_kind(e.io_error())) return e;
  side.corrupt = true;
  return std::nullopt;
}

// Two entries of byte ranges, produced side by side as stage_entry produces one: before each
// round the cancel flag is tested, then a piece of each is read or inflated (half of the worker's
// buffer each, so at most 1 MiB in all), both are hashed with their digests' rounds interleaved,
// and each is written to its temporary file. The results are those of stage_entry, in the order of
// the two entries.
Result<std::array<bool, 2>> stage_pair(const stdfs::path& job_dir, PairSide& first,
                                       PairSide& second, const InstallRequest& request,
                                       StageBuffers& b) {
  std::array<PairSide*, 2> sides = {&first, &second};
  for (PairSide* side : sides) {
    if (auto e = open_side(b, job_dir, *side)) return fail(std::move(*e));
  }
  const std::size_t half = b.chunk.size() / 2;
  const std::array<std::span<std::byte>, 2> bufs = {std::span(b.chunk).first(half),
                                                    std::span(b.chunk).subspan(half, half)};
  while (first.active() || second.active()) {
    if (request.cancelled()) return fail(Error::cancelled());
    std::array<std::span<std::byte>, 2> got;
    for (std::size_t s = 0; s < 2; ++s) {
      PairSide& side = *sides[s];
      if (!side.active()) continue;
      auto piece = side.bytes->next(bufs[s]);
      if (!piece) {
        if (auto e = side_error(side, std::move(piece.error()))) return fail(std::move(*e));
        continue;
      }
      got[s] = *piece;
    }
    Check::add_pair(first.check, got[0], second.check, got[1]);
    for (std::size_t s = 0; s < 2; ++s) {
      if (got[s].empty()) continue;
      if (auto ec = sides[s]->out.write_all(got[s])) {
        if (auto e = side_error(*sides[s], io_from(ec))) return fail(std::move(*e));
      }
    }
  }
  std::array<bool, 2> staged{};
  for (std::size_t s = 0; s < 2; ++s) {
    PairSide& side = *sides[s];
    if (side.corrupt || !side.check.matches(*side.entry)) {
      if (auto e = discard(side.out, side.tmp)) return fail(std::move(*e));
      continue;
    }
    side.bytes.reset();  // the part file is closed before the staged file is flushed
    if (auto e = stage_verified(b, side.out, side.tmp, stage_path(job_dir, side.index), side.index,
                                side.entry->size)) {
      return fail(std::move(*e));
    }
    staged[s] = true;
  }
  return staged;
}

}  // namespace

std::size_t available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t verify_worker_count(std::size_t processors, std::size_t entries) {
  if (processors == 0) processors = 4;
  return std::max<std::size_t>(1, std::min({processors, entries, kMaxVerifyWorkers}));
}

Result<bool> stage_entry(const stdfs::path& root, const stdfs::path& job_dir, const Entry& entry,
                         std::size_t index, const EntryAction& action, const ByteRange* range,
                         const InstallRequest& request, StageBuffers* buffers) {
  std::unique_ptr<StageBuffers> own;
  if (!buffers) {
    own = std::make_unique<StageBuffers>();
    buffers = own.get();
  }
  StageBuffers& b = *buffers;
  const stdfs::path staged = stage_path(job_dir, index);
  Check check;

  // A stored entry that fills its range exactly: the part file itself becomes the staged file.
  if (range && fills_own_range(entry, action, *range)) {
    const stdfs::path part = part_path(job_dir, *range);
    {
      auto in = fs::open_read(part);
      if (!in) return fail(Error::io(fs::io_error_at(part, in.error())));
      EntryBytes bytes(std::move(*in), entry.size, EntryBytes::kWholeFile);
      if (auto e = copy_entry(bytes, nullptr, check, request, b.chunk)) return fail(std::move(*e));
      // The download left the data to the kernel: its write-back starts now, so that the
      // batch's flush finds it under way.
      if (b.batched(entry.size)) bytes.source().start_write_back();
    }
    if (!check.matches(entry)) return false;
    if (b.batched(entry.size)) {
      if (auto e = b.batch->add(index, part, entry.size)) return fail(std::move(*e));
      return true;
    }
    auto again = fs::open_write(part, fs::WriteMode::Append);
    if (!again) return fail(Error::io(fs::io_error_at(part, again.error())));
    if (auto e = promote(*again, part, staged)) return fail(std::move(*e));
    return true;
  }

  stdfs::path tmp;  // stays empty for a file without a name
  auto opened = open_temp(b, job_dir, index, entry.size, tmp);
  if (!opened) {
    return fail(Error::io(fs::io_error_at(tmp.empty() ? job_dir / "stage" : tmp, opened.error())));
  }
  fs::File out = std::move(*opened);

  if (const auto* copy = std::get_if<CopyLocal>(&action)) {
    auto source_path = resolve_game_path(root, copy->path());
    if (!source_path) return fail(Error::io(source_path.error()));
    auto source = fs::open_read(*source_path);
    if (!source) return fail(Error::io(fs::io_error_at(*source_path, source.error())));
    EntryBytes bytes(std::move(*source), entry.size, EntryBytes::kWholeFile);
    if (auto e = copy_entry(bytes, &out, check, request, b.chunk)) return fail(std::move(*e));
    if (!check.matches(entry)) {
      if (auto e = discard(out, tmp)) return fail(std::move(*e));
      return fail(Error::io(IoError::with_message(
          IoKind::Other, fmt::format("{} changed during the update", copy->path()))));
    }
  } else if (range) {
    const stdfs::path part = part_path(job_dir, *range);
    auto source = fs::open_read(part);
    if (!source) return fail(Error::io(fs::io_error_at(part, source.error())));
    if (auto ec = seek_to(*source, entry.offset - range->start, b.chunk)) return fail(io_from(ec));
    const bool deflated = entry.method == Method::Deflate;
    EntryBytes bytes(std::move(*source), entry.size, entry.csize, deflated ? &b.inflater : nullptr,
                     deflated ? std::span<std::byte>(b.input) : std::span<std::byte>());
    if (auto e = copy_entry(bytes, &out, check, request, b.chunk)) {
      if (e->kind() == ErrorKind::Io && corrupt_kind(e->io_error())) {
        if (auto d = discard(out, tmp)) return fail(std::move(*d));
        return false;
      }
      return fail(std::move(*e));
    }
  } else if (entry.csize != 0) {
    // A fetched entry with stored bytes must lie in a range of the plan.
    (void)discard(out, tmp);
    return fail(Error::io(IoError::with_message(IoKind::InvalidInput,
                                                fmt::format("no byte range for {}", entry.path))));
  } else if (request.cancelled()) {
    return fail(Error::cancelled());
  }

  if (!check.matches(entry)) {
    if (auto e = discard(out, tmp)) return fail(std::move(*e));
    return false;
  }
  if (auto e = stage_verified(b, out, tmp, staged, index, entry.size)) return fail(std::move(*e));
  return true;
}

Result<std::size_t> verify_entries(const stdfs::path& root, const stdfs::path& job_dir,
                                   const Manifest& manifest, const Plan& plan,
                                   const InstallRequest& request, DownloadWatch* watch) {
  std::vector<std::size_t> staging;
  for (std::size_t i = 0; i < plan.actions.size() && i < manifest.entries.size(); ++i) {
    if (std::holds_alternative<InPlace>(plan.actions[i])) continue;
    if (!something_at(stage_path(job_dir, i))) staging.push_back(i);
  }
  if (staging.empty()) return 0;

  if (auto ec = fs::create_dirs(job_dir / "tmp")) return fail(io_from(ec));
  if (auto ec = fs::create_dirs(job_dir / "stage")) return fail(io_from(ec));

  std::unordered_map<std::size_t, std::size_t> range_of;
  for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
    for (std::size_t i : plan.ranges[r].entries) range_of[i] = r;
  }

  // Where one flush of the job folder's file system is a full flush, the workers' files wait
  // for that in one batch; elsewhere each worker flushes its files itself.
  auto& ops = fs::file_ops();
  auto anchor_fd = ops.open_read(job_dir / "stage");
  if (!anchor_fd) return fail(io_from(anchor_fd.error()));
  fs::File anchor(ops, *anchor_fd);
  std::optional<StageBatch> batch;
  if (ops.flushes_whole_file_system(anchor.fd())) batch.emplace(job_dir, anchor.fd());
  StageBatch* shared = batch ? &*batch : nullptr;
  bv::Mutex naming;

  auto range_at = [&](std::size_t index) -> const ByteRange* {
    auto found = range_of.find(index);
    return found == range_of.end() ? nullptr : &plan.ranges[found->second];
  };
  // The work handed out, in ascending manifest order: single entries, and two neighbours of the
  // staging list that one worker stages side by side where that is cheaper (pairable).
  struct Unit {
    std::size_t first;
    std::optional<std::size_t> second;
  };
  const bool pairs = stages_pairs();
  auto pairs_with_next = [&](std::size_t at) {
    auto can = [&](std::size_t i) {
      return pairable(manifest.entries[i], plan.actions[i], range_at(i), pairs);
    };
    return at + 1 < staging.size() && can(staging[at]) && can(staging[at + 1]);
  };
  std::vector<Unit> units;
  units.reserve(staging.size());
  for (std::size_t at = 0; at < staging.size(); ++at) {
    if (pairs_with_next(at)) {
      units.push_back(Unit{staging[at], staging[at + 1]});
      ++at;
    } else {
      units.push_back(Unit{staging[at], std::nullopt});
    }
  }

  bv::Mutex failed_mutex;
  std::set<std::size_t> failed;
  auto record_failed = [&](std::size_t index) {
    auto found = range_of.find(index);
    if (found == range_of.end()) return;
    bv::MutexLock lock(failed_mutex);
    failed.insert(found->second);
  };
  // Beside a running download, an entry waits for its bytes (and, when its part file becomes its
  // staged file, for that file to be complete).
  auto arrived = [&](std::size_t index) -> std::optional<Error> {
    const ByteRange* range = range_at(index);
    const Entry& entry = manifest.entries[index];
    if (!watch || !range ||
        watch->wait(*range, entry.offset + entry.csize - range->start,
                    fills_own_range(entry, plan.actions[index], *range), request)) {
      return std::nullopt;
    }
    if (request.cancelled()) return Error::cancelled();
    return Error::io(IoError::with_message(
        IoKind::Other, fmt::format("the download ended before {} arrived", entry.path)));
  };
  auto staged_all = detail::run_worker_pool(
      units.size(), verify_worker_count(available_processors(), staging.size()),
      [shared, &naming] { return StageBuffers(shared, naming); },
      [&](StageBuffers& buffers, std::size_t at) -> std::optional<Error> {
        const Unit& unit = units[at];
        if (unit.second) {
          const std::size_t a = unit.first, b = *unit.second;
          if (auto e = arrived(a)) return e;
          if (auto e = arrived(b)) return e;
          PairSide first(manifest.entries[a], a, range_at(a));
          PairSide second(manifest.entries[b], b, range_at(b));
          if (first.entry->method == Method::Deflate) {
            first.inflater = &buffers.inflater;
            first.input_buffer = buffers.input;
          }
          if (second.entry->method == Method::Deflate) {
            if (!buffers.second_inflater) {
              buffers.second_inflater = std::make_unique<bv::RawInflater>();
              buffers.second_input = std::make_unique<ByteBuffer>(kInflateInputChunk);
            }
            second.inflater = buffers.second_inflater.get();
            second.input_buffer = *buffers.second_input;
          }
          auto staged = stage_pair(job_dir, first, second, request, buffers);
          if (!staged) {
            if (watch) watch->abandon();
            return std::move(staged.error());
          }
          if (!(*staged)[0]) record_failed(a);
          if (!(*staged)[1]) record_failed(b);
          return std::nullopt;
        }
        const std::size_t index = unit.first;
        if (auto e = arrived(index)) return e;
        auto staged = stage_entry(root, job_dir, manifest.entries[index], index,
                                  plan.actions[index], range_at(index), request, &buffers);
        if (!staged) {
          if (watch) watch->abandon();
          return std::move(staged.error());
        }
        if (!*staged) record_failed(index);
        return std::nullopt;
      },
      [](StageBuffers& buffers) { return promote_pending(buffers); });
  // Verified files of the last batch take their staged names also when the run failed, so that
  // a later run need not produce them again.
  std::optional<Error> rest = batch ? batch->finish() : std::nullopt;
  if (!staged_all) return fail(std::move(staged_all.error()));
  if (rest) return fail(std::move(*rest));
  // The staged names must survive a power cut before a commit that relies on them is written.
  if (auto ec = ops.fsync_dir(job_dir / "stage")) return fail(io_from(ec));
  if (auto ec = anchor.close()) return fail(io_from(ec));

  // A part file is deleted only once nothing writes to it any more.
  if (watch && !failed.empty()) watch->wait_finished();
  for (std::size_t r : failed) {
    if (auto e = remove_if_present(part_path(job_dir, plan.ranges[r]))) return fail(std::move(*e));
  }
  return failed.size();
}

}  // namespace lumaret
