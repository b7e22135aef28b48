// DPoP proofs per second with the software device key, as a ratio to OpenSSL's own ECDSA P-256
// signing (SHA-256 digest and sign through EVP_DigestSign, a fresh context per signature) of the
// same signing-input bytes, measured in the same run on the same machine.
//
// Each iteration times a batch of proofs and a batch of plain signatures, one after the other, so
// that both see the same machine load. Counters: `proofs_per_s`, `openssl_signs_per_s`,
// `vs_openssl` (proofs per second divided by signatures per second; the goal is at least 0.8) and
// `load_avg_1min` as the system reported it when the run ended.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "account/device_key_testutil.h"
#include "account/dpop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 500;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void ProofsVsOpenSslSigning(benchmark::State& state) {
  auto key = bv::account::testing::memory_device_key();
  const auto url = bv::net::Url::parse("https://id.example/realms/brivano-vesk/token?x=1").value();
  // A proof's signing input, to sign the same bytes with OpenSSL directly.
  const std::string proof =
      bv::account::dpop_proof(*key, "POST", url, "access-token", "server-nonce").value();
  const std::string input = proof.substr(0, proof.rfind('.'));
  EVP_PKEY* baseline_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");

  double proof_time = 0;
  double sign_time = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto p = bv::account::dpop_proof(*key, "POST", url, "access-token", "server-nonce");
      benchmark::DoNotOptimize(p);
    }
    proof_time += seconds_since(t0);

    t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      unsigned char der[80];
      size_t length = sizeof der;
      EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, baseline_key);
      EVP_DigestSign(md, der, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
      EVP_MD_CTX_free(md);
      benchmark::DoNotOptimize(der);
    }
    sign_time += seconds_since(t0);
    ++rounds;
  }
  EVP_PKEY_free(baseline_key);

  const double proofs_per_s = static_cast<double>(rounds * kBatch) / proof_time;
  const double signs_per_s = static_cast<double>(rounds * kBatch) / sign_time;
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["proofs_per_s"] = proofs_per_s;
  state.counters["openssl_signs_per_s"] = signs_per_s;
  state.counters["vs_openssl"] = proofs_per_s / signs_per_s;
  state.counters["load_avg_1min"] = load[0];
}
BENCHMARK(ProofsVsOpenSslSigning)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
