// Ranged download against real hosts on loopback: the Node range server (with its fault modes)
// and Debian's nginx.
#include "lumaret/download.h"
#include "lumaret/download_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "forwarding_fs_testutil.h"
#include "peers_testutil.h"
#include "release_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using test::FileSpec;
using test::read_file;
using test::write_file;

// Short limits so that stalls show up in a second or two; the real ones are 15 s / 30 s / 30 s.
const DownloadLimits kTestLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000),
                                 std::chrono::milliseconds(1000)};

// Builds the Range header value for r with the first `from` bytes skipped. Since r.end is
// exclusive, the last byte is end - 1: a range from 100 to 200 with from 30 gives "bytes=130-199".
std::string range_header(const ByteRange& r, std::uint64_t from = 0) {
  return "bytes=" + std::to_string(r.start + from) + "-" + std::to_string(r.end - 1);
}

// Each test gets a temporary directory holding archive.bin, which is a three-entry release, and a
// job directory under root/. The tests start a server on the archive and compare part files
// against slices of it.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = test::build_release({
        {"content/cars/a/one.bin", test::random_bytes(300000, 1), Method::Store},
        {"content/cars/a/two.txt", test::text_bytes(200000, 2), Method::Deflate},
        {"content/cars/a/three.bin", test::random_bytes(150000, 3), Method::Store, 400000},
    });
    test::write_release(release_, dir_ / "archive.bin");
    job_ = dir_ / "root/.lumaret/jobs/demo-mod";
    // A ByteRange lists entry indexes, then the archive start and an exclusive end, as slice() and
    // range_header() read them.
    const auto& e = release_.manifest.entries;
    // The first two entries share one range; the third lies beyond the merge gap.
    ranges_ = {ByteRange{{0, 1}, e[0].offset, e[1].offset + e[1].csize},
               ByteRange{{2}, e[2].offset, e[2].offset + e[2].csize}};
  }

  // The bytes a correct download of r must leave in its part file.
  std::string slice(const ByteRange& r) const {
    return release_.archive.substr(r.start, r.end - r.start);
  }
  // Runs the fixture's job, manifest and ranges with the short test limits.
  Result<void> run(const std::string& url, const InstallRequest& request = {}) {
    return download_ranges(job_, release_.manifest, ranges_, std::string_view(url), request,
                           kTestLimits);
  }

  test::TempDir dir_;
  test::Release release_;
  stdfs::path job_;
  std::vector<ByteRange> ranges_;
};

TEST_F(DownloadTest, FetchesEveryRangeIntoItsPartFile) {
  test::RangeServer server(dir_ / "archive.bin");
  std::mutex m;
  // Progress reports are grouped by calling thread, because several threads may report. Each
  // thread's sequence must not go down, and the largest value seen must reach the total.
  std::map<std::thread::id, std::vector<std::uint64_t>> reports;
  std::vector<std::uint64_t> totals;
  InstallRequest request;
  request.progress = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(m);
    reports[std::this_thread::get_id()].push_back(done);
    totals.push_back(total);
  };
  // The URL goes through the download-URL check; the download fetches the checked URL.
  const std::vector<std::string> hosts{"127.0.0.1"};
  // Only loopback is allowed, and http passes the check only for loopback hosts.
  auto checked = check_download_url(server.url(), hosts);
  ASSERT_TRUE(checked) << checked.error().text();
  auto result = download_ranges(job_, release_.manifest, ranges_, *checked, request, kTestLimits);
  ASSERT_TRUE(result) << result.error().text();

  for (const auto& r : ranges_) EXPECT_EQ(read_file(part_path(job_, r)), slice(r));
  std::vector<std::string> expected{range_header(ranges_[0]), range_header(ranges_[1])};
  // Sorting the expectation makes the comparison independent of which worker's request reached the
  // server first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(server.ranges(), expected);
  // Identity encoding keeps the body byte for byte equal to the archive, so range offsets line up
  // with the file.
  for (const auto& req : server.requests()) EXPECT_EQ(req.accept_encoding, "identity");

  // The total is the sum of both range lengths, and every call must pass it as its second
  // argument.
  std::uint64_t total = (ranges_[0].end - ranges_[0].start) + (ranges_[1].end - ranges_[1].start);
  std::uint64_t largest = 0;
  for (auto t : totals) EXPECT_EQ(t, total);
  for (const auto& [id, values] : reports) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    largest = std::max(largest, values.back());
  }
  EXPECT_EQ(largest, total);
}

TEST_F(DownloadTest, NothingHappensWhenEveryRangeIsStaged) {
  test::RangeServer server(dir_ / "archive.bin");
  // Stage files are indexed by entry, 0 to 2, not by range. With all three present there is
  // nothing to fetch: no dl directory, no request and no progress call.
  for (std::size_t i = 0; i < 3; ++i) write_file(stage_path(job_, i), "staged");
  bool called = false;
  InstallRequest request;
  request.progress = [&](std::uint64_t, std::uint64_t) { called = true; };
  ASSERT_TRUE(run(server.url(), request));
  EXPECT_FALSE(stdfs::exists(job_ / "dl"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(called);
}

TEST_F(DownloadTest, PartFilesDecideWhatIsRequested) {
  test::RangeServer server(dir_ / "archive.bin");
  // Range 0 is complete already; range 1's part file is longer than the range.
  write_file(part_path(job_, ranges_[0]), slice(ranges_[0]));
  // A part file longer than its range is not trusted. The whole range is fetched again and the
  // file ends up exactly the slice.
  write_file(part_path(job_, ranges_[1]), slice(ranges_[1]) + "extra");
  std::uint64_t first = 0;
  InstallRequest request;
  request.progress = [&](std::uint64_t done, std::uint64_t) {
    // Only the first report is kept. It stays 0 until the first call.
    if (first == 0) first = done;
  };
  ASSERT_TRUE(run(server.url(), request));
  EXPECT_EQ(server.ranges(), std::vector<std::string>{range_header(ranges_[1])});
  EXPECT_EQ(read_file(part_path(job_, ranges_[1])), slice(ranges_[1]));
  // Both part files counted as done at the start: the first report is already past the total
  // of the two ranges minus the bytes of the first chunk.
  EXPECT_GT(first, ranges_[0].end - ranges_[0].start + (ranges_[1].end - ranges_[1].start));
}

TEST_F(DownloadTest, ResumeAfterCancelRequestsOnlyTheMissingBytes) {
  test::RangeServer server(dir_ / "archive.bin");
  // A single range keeps the cancel point and the resumed request easy to check.
  ranges_.resize(1);
  InstallRequest request;
  request.progress = [&](std::uint64_t done, std::uint64_t) {
    // Cancellation goes through the request's shared atomic flag, set once 64 KiB are reported
    // done.
    if (done >= 64 * 1024) request.cancel->store(true);
  };
  auto cancelled = run(server.url("slow", "chunk=16384&delay=20"), request);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  // The part file kept after the cancel must be a strict prefix of the range, at least 64 KiB
  // long.
  std::string partial = read_file(part_path(job_, ranges_[0]));
  ASSERT_GE(partial.size(), 64u * 1024);
  ASSERT_LT(partial.size(), ranges_[0].end - ranges_[0].start);
  EXPECT_EQ(partial, slice(ranges_[0]).substr(0, partial.size()));

  // The log is cleared so that only the resumed run's requests are checked.
  server.clear_log();
  ASSERT_TRUE(run(server.url()));
  // The resumed request starts at the part file's length, so the bytes already held are not
  // fetched again.
  EXPECT_EQ(server.ranges(), std::vector<std::string>{range_header(ranges_[0], partial.size())});
  EXPECT_EQ(read_file(part_path(job_, ranges_[0])), slice(ranges_[0]));
}

// The part file grows in whole, aligned pieces of 1 MiB (counted from its first byte), however
// the answer arrives and wherever an earlier run left off; only the last piece is short.
TEST_F(DownloadTest, PartFileIsWrittenInAlignedPieces) {
  // Forwards every call and records the size of each write to the descriptor of the last opened
  // .part file.
  struct WriteLog : test::ForwardingFileOps {
    fs::FsResult<fs::Fd> open_write(const stdfs::path& p, fs::WriteMode m) override {
      auto fd = ForwardingFileOps::open_write(p, m);
      if (fd && p.extension() == ".part") part = *fd;
      return fd;
    }
    std::error_code write_all(fs::Fd fd, std::span<const std::byte> data) override {
      if (part && fd == *part) sizes.push_back(data.size());
      return ForwardingFileOps::write_all(fd, data);
    }
    std::optional<fs::Fd> part;
    std::vector<std::size_t> sizes;
  };
  // 1 << 20 is 1048576 bytes.
  constexpr std::uint64_t kMiB = 1 << 20;
  // One stored entry of 3,500,000 bytes makes the range span three full MiB pieces plus a short
  // last one.
  auto big =
      test::build_release({{"content/big.bin", test::random_bytes(3500000, 9), Method::Store}});
  test::write_release(big, dir_ / "big.bin");
  test::RangeServer server(dir_ / "big.bin");
  const auto& e = big.manifest.entries[0];
  const std::vector<ByteRange> ranges = {ByteRange{{0}, e.offset, e.offset + e.csize}};
  const std::string whole = big.archive.substr(e.offset, e.csize);
  // Four runs: normal and slow answers, each starting from an empty part file and from one already
  // holding the first 100000 bytes.
  for (const std::string mode : {"ok", "slow"}) {
    for (const std::uint64_t earlier : {std::uint64_t{0}, std::uint64_t{100000}}) {
      SCOPED_TRACE(mode + ", resumed at " + std::to_string(earlier));
      std::error_code ec;
      // The job directory is cleared so each run starts from just the part file written next.
      stdfs::remove_all(job_, ec);
      write_file(part_path(job_, ranges[0]), whole.substr(0, earlier));
      WriteLog log;
      {
        fs::ScopedFileOps scoped(log);
        const std::string url =
            mode == "ok" ? server.url() : server.url("slow", "chunk=65536&delay=5");
        // Bytes wait for their whole piece however slowly the answer comes (and a busy
        // machine's pauses stay far from the time limits).
        DownloadLimits patient;
        // Only gather_wait is raised, and the other limits keep their defaults.
        patient.gather_wait = std::chrono::minutes(1);
        ASSERT_TRUE(
            download_ranges(job_, big.manifest, ranges, std::string_view(url), {}, patient));
      }
      EXPECT_EQ(read_file(part_path(job_, ranges[0])), whole);
      ASSERT_FALSE(log.sizes.empty());
      // Counting from the bytes already present, every write but the last must end on a multiple
      // of 1 MiB. Resumed at 100000, the first write is 948576 bytes and ends at 1048576.
      std::uint64_t at = earlier;
      for (std::size_t i = 0; i + 1 < log.sizes.size(); ++i) {
        at += log.sizes[i];
        EXPECT_EQ(at % kMiB, 0u) << "write " << i << " ends at " << at;
      }
      // The last write is the short one, and it ends the file at the full entry size.
      EXPECT_EQ(at + log.sizes.back(), whole.size());
    }
  }
}

// A host that never answers does not hold a cancelled install until the head time limit.
TEST_F(DownloadTest, CancelIsNoticedWhileWaitingForTheAnswer) {
  test::RangeServer server(dir_ / "archive.bin");
  InstallRequest request;
  // The canceller waits until the server has logged a request, so the cancel lands while the
  // download waits for the response head.
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    request.cancel->store(true);
  });
  // Limits of 15, 30 and 30 seconds mean a quick Cancelled result comes from noticing the flag,
  // not from a time limit firing.
  DownloadLimits patient{std::chrono::seconds(15), std::chrono::seconds(30),
                         std::chrono::seconds(30)};
  auto result = download_ranges(job_, release_.manifest, ranges_,
                                std::string_view(server.url("stallhead")), request, patient);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::cancelled());
}

TEST_F(DownloadTest, EveryFaultGivesItsErrorAndStagesNothing) {
  test::RangeServer server(dir_ / "archive.bin");
  ranges_.resize(1);
  const ByteRange& r = ranges_[0];
  // The Content-Range a correct 206 reply for r carries: first byte, last byte and the full
  // archive size.
  const std::string expected_range = "bytes " + std::to_string(r.start) + "-" +
                                     std::to_string(r.end - 1) + "/" +
                                     std::to_string(release_.archive.size());
  const std::string size = std::to_string(release_.archive.size());
  struct Case {
    std::string mode;
    ErrorKind kind;
    std::string text;      // exact display text; empty: only the kind is checked
    bool keeps_half_part;  // the bytes that arrived stay in the part file
  };
  // Error texts quote the expected status and range beside what arrived, with "None" for a missing
  // header. badrange is shifted by one byte, and badtotal reports a total one byte too large.
  const std::vector<Case> cases = {
      {"403", ErrorKind::UrlExpired, "download URL expired", false},
      {"404", ErrorKind::Io, "http status: 404", false},
      {"full200", ErrorKind::Io, "expected 206 " + expected_range + ", got 200 None", false},
      {"redirect", ErrorKind::Io, "expected 206 " + expected_range + ", got 302 None", false},
      {"badrange", ErrorKind::Io,
       "expected 206 " + expected_range + ", got 206 Some(\"bytes " + std::to_string(r.start + 1) +
           "-" + std::to_string(r.end) + "/" + size + "\")",
       false},
      {"badtotal", ErrorKind::Io,
       "expected 206 " + expected_range + ", got 206 Some(\"bytes " + std::to_string(r.start) +
           "-" + std::to_string(r.end - 1) + "/" + std::to_string(release_.archive.size() + 1) +
           "\")",
       false},
      {"short", ErrorKind::Io, "unexpected end of file", true},
      {"stall", ErrorKind::Io, "timeout: per read", true},
      {"stallhead", ErrorKind::Io, "timeout: receive response", false},
      {"close", ErrorKind::Io, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    // The job directory is cleared so that part bytes from the previous case cannot leak into this
    // one.
    stdfs::remove_all(job_, ec);
    auto result = run(server.url(c.mode));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text);
    }
    std::string part = read_file(part_path(job_, r));
    if (c.keeps_half_part) {
      // A body that breaks off, by closing early or stalling, leaves the first half of the range
      // in the part file.
      EXPECT_EQ(part, slice(r).substr(0, (r.end - r.start) / 2));
    } else {
      EXPECT_EQ(part, "");
    }
    // No fault, whichever kind, leaves a stage directory behind.
    EXPECT_FALSE(stdfs::exists(job_ / "stage"));
  }
}

TEST_F(DownloadTest, AClosedPortIsAnIoError) {
  // Port 1 on loopback is expected to refuse the connection, which must surface as an Io error
  // with some text.
  auto result = run("http://127.0.0.1:1/archive.bin");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(result.error().text().empty());
}

TEST_F(DownloadTest, A403FromSeveralWorkersIsReportedOnce) {
  test::RangeServer server(dir_ / "archive.bin");
  // Both ranges get 403, and the result is a single url_expired error equal to
  // Error::url_expired().
  auto result = run(server.url("403"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::url_expired());
}

TEST_F(DownloadTest, NginxServesTheRanges) {
  test::Nginx nginx(dir_.path());
  ASSERT_TRUE(run(nginx.url("archive.bin")));
  for (const auto& r : ranges_) EXPECT_EQ(read_file(part_path(job_, r)), slice(r));
  std::vector<std::string> expected{"206 " + range_header(ranges_[0]),
                                    "206 " + range_header(ranges_[1])};
  std::sort(expected.begin(), expected.end());
  // Each expected log line is the response status followed by the Range header nginx received,
  // sorted the same way as in the first test.
  EXPECT_EQ(nginx.range_log(expected.size()), expected);
}

}  // namespace
}  // namespace lumaret
