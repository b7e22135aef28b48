// Verification throughput of 1 GiB of archive data, as ratios to baselines measured in the same
// run on the same machine: OpenSSL's SHA-256 on one core (every staged byte is hashed) and the
// codec's own raw inflate on one core (every deflate byte is inflated).
//
// Layouts: one 1 GiB entry (a stored one is staged by renaming its part file, so it is read and
// hashed only), and 64 entries of 16 MiB sharing one byte range (copied or inflated through a
// temporary file, hashed, flushed and renamed), with the process limited to 1, 2 and 8
// processors so that verification runs that many workers.
//
// Counters: `vs_sha256` = verification bytes/s divided by SHA-256 bytes/s; `vs_inflate` (deflate
// only) = verification output bytes/s divided by inflate output bytes/s; `vs_write` = divided by
// the rate of writing and flushing a new 1 GiB file, which bounds every layout that stages
// through a temporary file; `vs_floor` = divided by the lower of the two floors, the disk's
// write+fsync rate and SHA-256 on as many cores as there are workers (goal for stored entries
// with 8 workers: at least 0.8).
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/diag.h"
#include "bench_util.h"
#include "lumaret/plan.h"
#include "lumaret/verify.h"
#include "release_testutil.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumaret::ByteRange;
using lumaret::Entry;
using lumaret::Manifest;
using lumaret::Method;
using lumaret::Plan;

constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::uint64_t kPiece = 16ull << 20;  // 64 pieces

using bench::text_block;
using lumaret::test::random_bytes;

// Streaming raw deflate of several blocks as one stream.
class Deflater {
 public:
  Deflater() {
    isal_deflate_init(&s_);
    s_.flush = NO_FLUSH;
  }
  std::string add(const std::string& in, bool last) {
    std::string out;
    s_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s_.avail_in = static_cast<uint32_t>(in.size());
    s_.end_of_stream = last ? 1 : 0;
    std::vector<uint8_t> buf(1 << 20);
    do {
      s_.next_out = buf.data();
      s_.avail_out = static_cast<uint32_t>(buf.size());
      isal_deflate(&s_);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s_.avail_out);
    } while (s_.avail_in > 0 || (last && s_.internal_state.state != ZSTATE_END));
    return out;
  }

 private:
  isal_zstream s_;
};

struct Layout {
  Manifest manifest;
  Plan plan;
  stdfs::path root;
  stdfs::path job;
  stdfs::path data;  // the archive bytes of the one range
};

struct Fixture {
  stdfs::path dir;
  Layout store1, store64, deflate1, deflate64;
  std::string deflate_stream;  // deflate1's stream, for the inflate baseline
  double sha256_rate = 0;      // bytes/s
  double inflate_rate = 0;     // output bytes/s
  double write_rate = 0;       // bytes/s of writing a new file and flushing it to the disk

  Fixture() {
    char tmpl[] = "/tmp/verify-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    build_store();
    build_deflate();
    measure_baselines();
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  static Entry entry(std::string path, const std::string& content, std::uint64_t offset,
                     std::uint64_t csize, Method method, bv::Sha256& sha) {
    Entry e;
    e.path = std::move(path);
    e.size = content.size();
    sha.update(content);
    e.sha256 = sha.finish_hex();
    e.crc32 = bv::crc32(content);
    e.offset = offset;
    e.csize = csize;
    e.method = method;
    return e;
  }

  void finish(Layout& l, const std::string& name, std::uint64_t archive_size) {
    l.manifest.format = 1;
    l.manifest.mod_id = "bench";
    l.manifest.archive_size = archive_size;
    l.root = dir / name;
    l.job = lumaret::job_dir(l.root, "bench");
    ByteRange range{{}, 0, archive_size};
    for (std::size_t i = 0; i < l.manifest.entries.size(); ++i) range.entries.push_back(i);
    l.plan.actions.assign(l.manifest.entries.size(), lumaret::Fetch{});
    l.plan.ranges = {range};
    stdfs::create_directories(l.job / "dl");
    stdfs::create_hard_link(l.data, lumaret::part_path(l.job, range));
  }

  void build_store() {
    stdfs::path data = dir / "store.bin";
    std::ofstream out(data, std::ios::binary);
    bv::Sha256 whole, piece_sha;
    bv::Crc32 whole_crc;
    for (std::uint64_t at = 0; at < kTotal; at += kPiece) {
      std::string block = random_bytes(kPiece, static_cast<std::uint32_t>(at / kPiece));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      whole.update(block);
      whole_crc.update(block);
      store64.manifest.entries.push_back(entry("content/p" + std::to_string(at / kPiece), block, at,
                                               kPiece, Method::Store, piece_sha));
    }
    out.close();
    Entry e;
    e.path = "content/whole.bin";
    e.size = kTotal;
    e.sha256 = whole.finish_hex();
    e.crc32 = whole_crc.value();
    e.csize = kTotal;
    e.method = Method::Store;
    store1.manifest.entries = {e};
    store1.data = store64.data = data;
    finish(store1, "store1", kTotal);
    finish(store64, "store64", kTotal);
  }

  void build_deflate() {
    stdfs::path data1 = dir / "deflate1.bin", data64 = dir / "deflate64.bin";
    std::ofstream out1(data1, std::ios::binary), out64(data64, std::ios::binary);
    Deflater whole;
    bv::Sha256 whole_sha, piece_sha;
    bv::Crc32 whole_crc;
    std::uint64_t offset64 = 0;
    for (std::uint64_t at = 0; at < kTotal; at += kPiece) {
      std::string block = text_block(kPiece, static_cast<std::uint32_t>(at / kPiece));
      std::string c = whole.add(block, at + kPiece == kTotal);
      deflate_stream += c;
      whole_sha.update(block);
      whole_crc.update(block);
      Deflater own;
      std::string piece = own.add(block, true);
      out64.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      deflate64.manifest.entries.push_back(entry("content/t" + std::to_string(at / kPiece), block,
                                                 offset64, piece.size(), Method::Deflate,
                                                 piece_sha));
      offset64 += piece.size();
    }
    out1.write(deflate_stream.data(), static_cast<std::streamsize>(deflate_stream.size()));
    out1.close();
    out64.close();
    Entry e;
    e.path = "content/whole.txt";
    e.size = kTotal;
    e.sha256 = whole_sha.finish_hex();
    e.crc32 = whole_crc.value();
    e.csize = deflate_stream.size();
    e.method = Method::Deflate;
    deflate1.manifest.entries = {e};
    deflate1.data = data1;
    deflate64.data = data64;
    finish(deflate1, "deflate1", deflate_stream.size());
    finish(deflate64, "deflate64", offset64);
  }

  void measure_baselines() {
    // OpenSSL SHA-256 on one core over 1 GiB in 1 MiB pieces (best of three).
    std::string block = random_bytes(1 << 20, 99);
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      for (std::uint64_t done = 0; done < kTotal; done += block.size()) {
        EVP_DigestUpdate(ctx, block.data(), block.size());
      }
      unsigned char md[32];
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx, md, &len);
      EVP_MD_CTX_free(ctx);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    sha256_rate = kTotal / best;
    // The codec's own raw inflate of deflate1's stream on one core, output discarded.
    best = 1e30;
    for (int round = 0; round < 3; ++round) {
      bv::RawInflater inf;
      std::uint64_t out = 0;
      auto t0 = Clock::now();
      auto in = bv::as_bytes(deflate_stream);
      for (std::size_t at = 0; at < in.size(); at += 32768) {
        auto r = inf.feed(in.subspan(at, std::min<std::size_t>(32768, in.size() - at)),
                          [&](std::span<const std::uint8_t> d) {
                            out += d.size();
                            return true;
                          });
        if (!r) std::abort();
      }
      if (out != kTotal) std::abort();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    inflate_rate = kTotal / best;
    // Writing 1 GiB to a new file in 1 MiB pieces and flushing it (what staging through a
    // temporary file costs the disk), best of three.
    best = 1e30;
    for (int round = 0; round < 3; ++round) {
      stdfs::path p = dir / "write-baseline";
      auto t0 = Clock::now();
      FILE* f = std::fopen(p.c_str(), "wb");
      for (std::uint64_t done = 0; done < kTotal; done += block.size()) {
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fflush(f);
      ::fsync(fileno(f));
      std::fclose(f);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
      stdfs::remove(p);
    }
    write_rate = kTotal / best;
    bv::diag(
        "baseline: OpenSSL SHA-256 {:.0f} MB/s, codec inflate {:.0f} MB/s, "
        "write+fsync {:.0f} MB/s",
        sha256_rate / 1e6, inflate_rate / 1e6, write_rate / 1e6);
  }
};

Fixture* fixture = nullptr;

// Puts the job folder back to the state after a download: part file present, nothing staged.
void reset(const Layout& l) {
  std::error_code ec;
  stdfs::path part = lumaret::part_path(l.job, l.plan.ranges[0]);
  if (!stdfs::exists(part)) stdfs::rename(lumaret::stage_path(l.job, 0), part, ec);
  stdfs::remove_all(l.job / "stage", ec);
  stdfs::remove_all(l.job / "tmp", ec);
  ::sync();
}

// Limits this thread (and the workers it starts) to n processors; 0 restores the mask
// the program started with.
void limit_processors(int n) {
  static cpu_set_t original = [] {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    return s;
  }();
  if (n == 0) {
    sched_setaffinity(0, sizeof original, &original);
    return;
  }
  // The last processors of the original mask: the first ones take more of the system's own work.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < n; --cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof set, &set);
}

void run_verify(benchmark::State& state, Layout* l, bool deflate) {
  int cpus = static_cast<int>(state.range(0));
  limit_processors(cpus);
  lumaret::InstallRequest request;
  for (auto _ : state) {
    state.PauseTiming();
    reset(*l);
    state.ResumeTiming();
    auto failed = lumaret::verify_entries(l->root, l->job, l->manifest, l->plan, request);
    if (!failed || *failed != 0) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  limit_processors(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  const auto workers =
      lumaret::verify_worker_count(static_cast<std::size_t>(cpus), l->manifest.entries.size());
  state.counters["workers"] = static_cast<double>(workers);
  double bytes = static_cast<double>(state.iterations() * kTotal);
  const double floor_rate =
      std::min(fixture->write_rate, static_cast<double>(workers) * fixture->sha256_rate);
  state.counters["vs_floor"] = benchmark::Counter(bytes / floor_rate, benchmark::Counter::kIsRate);
  state.counters["load"] = bench::load_average();
  state.counters["vs_sha256"] =
      benchmark::Counter(bytes / fixture->sha256_rate, benchmark::Counter::kIsRate);
  state.counters["vs_write"] =
      benchmark::Counter(bytes / fixture->write_rate, benchmark::Counter::kIsRate);
  if (deflate) {
    state.counters["vs_inflate"] =
        benchmark::Counter(bytes / fixture->inflate_rate, benchmark::Counter::kIsRate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  fixture = &f;
  auto reg = [](const char* name, Layout* l, bool deflate, std::vector<int> cpus) {
    auto* b = benchmark::RegisterBenchmark(
        name, [l, deflate](benchmark::State& s) { run_verify(s, l, deflate); });
    for (int c : cpus) b->Arg(c);
    b->ArgName("cpus")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  reg("store_1x1GiB", &f.store1, false, {1, 8});
  reg("store_64x16MiB", &f.store64, false, {1, 2, 8});
  reg("deflate_1x1GiB", &f.deflate1, true, {1, 8});
  reg("deflate_64x16MiB", &f.deflate64, true, {1, 2, 8});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
