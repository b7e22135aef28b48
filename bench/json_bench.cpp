// Reading a release manifest of 100,000 entries, against baselines measured in the same run:
// a plain byte scan over the same bytes (memchr for every quotation mark), and reading the same
// document into a DOM. The figures that matter are the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "json/json.h"
#include "json/manifest_record_testutil.h"

namespace {

using bv::json::testutil::Entry;
using bv::json::testutil::Manifest;
using bv::json::testutil::Method;

const std::string& document() {
  // The static lambda runs only on the first call. Each benchmark calls document() before its
  // timed loop, so building the 100,000-entry manifest is never timed and every run reads the same
  // string.
  static const std::string doc = [] {
    Manifest m;
    m.format = 1;
    m.modId = "big-mod";
    m.releaseId = "rel_0123456789";
    m.fileId = "file_0123456789";
    m.version = "1.2.3";
    m.roots = {"content/cars/big_mod", "content/tracks/big_mod"};
    std::uint64_t offset = 0;
    // Paths cycle through 500 skin folders (i % 500), 200 entries each, and the file name carries
    // i.
    for (int i = 0; i < 100000; ++i) {
      Entry e;
      e.path = "content/cars/big_mod/skins/skin_" + std::to_string(i % 500) + "/texture_" +
               std::to_string(i) + ".dds";
      // For example, i=0 gives size 1000 and csize 500 at offset 0, and i=1 gives size 1037 and
      // csize 518 at offset 500. Each offset is the sum of all earlier csize values.
      e.size = 1000 + static_cast<std::uint64_t>(i) * 37;
      char hex[65];
      // Fills 64 lowercase hex digits, the length of a SHA-256 hex digest, stepping 13 table
      // positions per digit from a start set by i.
      for (int k = 0; k < 64; ++k) hex[k] = "0123456789abcdef"[(i * 7 + k * 13) & 15];
      hex[64] = 0;
      e.sha256 = hex;
      // Unsigned multiplication wraps modulo 2^32, so the value fits crc32 for every i.
      e.crc32 = static_cast<std::uint32_t>(i) * 2654435761u;
      e.offset = offset;
      e.csize = e.size / 2;
      offset += e.csize;
      // Every third entry from 0 is stored: 33,334 store and 66,666 deflate.
      e.method = i % 3 == 0 ? Method::store : Method::deflate;
      m.entries.push_back(std::move(e));
    }
    // archiveSize ends up equal to the end offset of the last entry.
    m.archiveSize = offset;
    return bv::json::write(m);
  }();
  return doc;
}

void BM_ByteScan(benchmark::State& state) {
  const std::string& doc = document();
  // DoNotOptimize keeps the quote count, so the scan cannot be dropped. This run is the
  // denominator of two printed ratios.
  for (auto _ : state) benchmark::DoNotOptimize(bench::count_quotes(doc));
  // Reporting input bytes times iterations gives all four runs a throughput figure over the same
  // byte count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ReadManifest(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto m = bv::json::read<Manifest>(doc);
    // Checks that no entries were lost, not only that reading succeeded.
    if (!m || m->entries.size() != 100000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ParseDom(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = bv::json::parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteManifest(benchmark::State& state) {
  const std::string& doc = document();
  // The manifest is read once, outside the loop, so only serialization is timed.
  auto m = bv::json::read<Manifest>(doc);
  for (auto _ : state) {
    std::string out = bv::json::write(*m);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_ByteScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter([](const bench::RatioReporter& r) {
    auto ratio = [&](const char* a, const char* b) {
      // A line is printed only when the reporter has a ratio for both names.
      if (auto v = r.ratio(a, b)) std::printf("%-18s / %-14s = %6.2f\n", a, b, *v);
    };
    std::printf("\ndocument: %zu bytes, 100000 entries\n", document().size());
    ratio("BM_ReadManifest", "BM_ByteScan");
    ratio("BM_ReadManifest", "BM_ParseDom");
    ratio("BM_ParseDom", "BM_ByteScan");
    ratio("BM_WriteManifest", "BM_ReadManifest");
    std::printf("load average (1 min): %.2f\n", bench::load_average());
  });
  return bench::run_with(argc, argv, reporter);
}
