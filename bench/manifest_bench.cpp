// Reading and validating a release manifest of 100,000 entries, as an install does before
// anything else, against a baseline measured in the same run: reading the same file's bytes and
// taking their SHA-256 (the least any consumer of the document does). The JSON reading alone of
// the manifest and of an install state of as many files (the two documents a no-op reinstall
// reads) is measured in memory against a plain byte scan of the same text (memchr for every
// quotation mark). The figures that matter are the ratios printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "bench_util.h"
#include "lumaret/manifest.h"
#include "lumaret/profiles.h"
#include "lumaret/records.h"
#include "lumaret/validate.h"

namespace {
namespace fs = std::filesystem;

constexpr int kEntries = 100000;

lumaret::Manifest build_manifest() {
  lumaret::Manifest m;
  m.format = 1;
  m.mod_id = "big-mod";
  m.release_id = "rel_0123456789";
  m.file_id = "file_0123456789";
  m.version = "1.2.3";
  m.roots = {"content/cars/big_mod", "Content/Tracks/Big_Mod"};
  uint64_t offset = 0;
  for (int i = 0; i < kEntries; ++i) {
    lumaret::Entry e;
    // Mixed letter case, and every 50th path outside ASCII, so that folding takes both ways.
    std::string folder = i % 2 ? "content/cars/big_mod" : "Content/Tracks/Big_Mod";
    std::string name = i % 50 == 0 ? "Caf\u00C9_" : "Texture_";
    e.path =
        folder + "/skins/skin_" + std::to_string(i % 500) + "/" + name + std::to_string(i) + ".dds";
    e.size = 1000 + static_cast<uint64_t>(i % 1000) * 37;
    char hex[65];
    for (int k = 0; k < 64; ++k) hex[k] = "0123456789abcdef"[(i * 7 + k * 13) & 15];
    hex[64] = 0;
    e.sha256 = hex;
    e.crc32 = static_cast<uint32_t>(i) * 2654435761u;
    e.method = i % 3 == 0 ? lumaret::Method::Store : lumaret::Method::Deflate;
    e.csize = e.method == lumaret::Method::Store ? e.size : e.size / 2;
    e.offset = offset;
    offset += e.csize;
    m.entries.push_back(std::move(e));
  }
  m.archive_size = offset;
  return m;
}

// The manifest written once to a file of this process, removed at exit.
const fs::path& manifest_file() {
  static const fs::path path = [] {
    fs::path p =
        fs::temp_directory_path() / ("lumaret-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream(p, std::ios::binary) << lumaret::write_manifest(build_manifest());
    std::atexit([] { fs::remove(manifest_file()); });
    return p;
  }();
  return path;
}

const std::string& manifest_text() {
  static const std::string text = lumaret::write_manifest(build_manifest());
  return text;
}

// The install state that the manifest's install leaves: one record per entry.
const std::string& state_text() {
  static const std::string text = [] {
    const lumaret::Manifest m = build_manifest();
    lumaret::State s;
    s.file_id = m.file_id;
    s.release_id = m.release_id;
    s.version = m.version;
    s.roots = m.roots;
    for (const lumaret::Entry& e : m.entries) {
      s.files.push_back(
          lumaret::Rec{e.path, e.size, e.sha256, 1765432109123456789ULL + e.offset * 1000003ULL});
    }
    return lumaret::write_state(s);
  }();
  return text;
}

void BM_ManifestByteScan(benchmark::State& state) {
  const std::string& doc = manifest_text();
  for (auto _ : state) benchmark::DoNotOptimize(bench::count_quotes(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseManifest(benchmark::State& state) {
  const std::string& doc = manifest_text();
  for (auto _ : state) {
    auto m = lumaret::parse_manifest(doc);
    if (!m || m->entries.size() != kEntries) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_StateByteScan(benchmark::State& state) {
  const std::string& doc = state_text();
  for (auto _ : state) benchmark::DoNotOptimize(bench::count_quotes(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseState(benchmark::State& state) {
  const std::string& doc = state_text();
  for (auto _ : state) {
    auto s = lumaret::parse_state(doc);
    if (!s || s->files.size() != kEntries) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_ReadFileAndSha256(benchmark::State& state) {
  const fs::path& file = manifest_file();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = read_file(file);
    bytes = doc.size();
    benchmark::DoNotOptimize(bv::sha256(bv::as_bytes(doc)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ReadFileAndParse(benchmark::State& state) {
  const fs::path& file = manifest_file();
  for (auto _ : state) {
    auto m = lumaret::parse_manifest(read_file(file));
    if (!m || m->entries.size() != kEntries) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
}

void BM_ValidateOnly(benchmark::State& state) {
  const lumaret::Manifest m = build_manifest();
  for (auto _ : state) {
    auto r = lumaret::validate_manifest(lumaret::BV_PROFILE, "big-mod", m);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}

// What an install or `lumaret validate` does with the file: read, parse, validate.
void BM_ReadParseValidate(benchmark::State& state) {
  const fs::path& file = manifest_file();
  for (auto _ : state) {
    auto m = lumaret::parse_manifest(read_file(file));
    if (!m) {
      state.SkipWithError("read failed");
      break;
    }
    auto r = lumaret::validate_manifest(lumaret::BV_PROFILE, "big-mod", *m);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_ManifestByteScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateByteScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileAndSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadParseValidate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter([](const bench::RatioReporter& r) {
    std::printf("\nmanifest: %ju bytes, %d entries\n",
                static_cast<uintmax_t>(fs::file_size(manifest_file())), kEntries);
    const char* base = "BM_ReadFileAndSha256";
    for (const char* name : {"BM_ReadFileAndParse", "BM_ValidateOnly", "BM_ReadParseValidate"}) {
      if (auto v = r.ratio(name, base)) std::printf("%-22s / %s = %6.2f\n", name, base, *v);
    }
    std::printf("state: %zu bytes, %d files\n", state_text().size(), kEntries);
    if (auto v = r.ratio("BM_ParseManifest", "BM_ManifestByteScan")) {
      std::printf("%-22s / %s = %6.2f\n", "BM_ParseManifest", "BM_ManifestByteScan", *v);
    }
    if (auto v = r.ratio("BM_ParseState", "BM_StateByteScan")) {
      std::printf("%-22s / %s = %6.2f\n", "BM_ParseState", "BM_StateByteScan", *v);
    }
    std::printf("load average (1 min): %.2f\n", bench::load_average());
  });
  return bench::run_with(argc, argv, reporter);
}
