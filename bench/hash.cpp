// Hash throughput on 1 MiB: our wrappers next to the raw library calls in the same run, so the
// figure that matters is the ratio (it should be 1).

#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/crypto/blake3.hpp"

#include <benchmark/benchmark.h>
#include <blake2.h>
#include <blake3.h>

#include <vector>

namespace {

// Built once on first use and shared by every benchmark, so all hash the same 1 MiB; byte i is the
// low 8 bits of i * 131 + 7, so i = 2 gives 269, stored as 13.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(1 << 20);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
    return d;
  }();
  return data;
}

void BM_Blake3_Wrapper(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    auto digest = qel::wire::blake3(data);
    benchmark::DoNotOptimize(digest);
  }
  // Reporting iterations times 1,048,576 bytes lets the library print throughput, so the wrapper
  // and raw figures compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3_Wrapper);

void BM_Blake3_Raw(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    // The hasher is set up inside the loop, so each digest covers exactly one pass over the input,
    // as the wrapper's does.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3_Raw);

void BM_Blake3DeriveKey_Wrapper(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    // This one has no raw counterpart in this run.
    auto digest = qel::wire::blake3_derive_key("qel bench context v1", data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3DeriveKey_Wrapper);

void BM_Blake2sKeyed_Wrapper(benchmark::State& state) {
  const auto& data = input();
  // The keyed wrapper and the keyed raw call use the same 32-byte key, so they hash identical
  // inputs.
  const uint8_t key[32] = {1};
  for (auto _ : state) {
    auto digest = qel::wire::blake2s_keyed(key, data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake2sKeyed_Wrapper);

void BM_Blake2sKeyed_Raw(benchmark::State& state) {
  const auto& data = input();
  const uint8_t key[32] = {1};
  for (auto _ : state) {
    uint8_t digest[BLAKE2S_OUTBYTES];
    // Arguments follow the reference order: output, input, key, output length, input length, key
    // length.
    blake2s(digest, data.data(), key, sizeof digest, data.size(), sizeof key);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake2sKeyed_Raw);

void BM_Blake2s_Incremental_Wrapper(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    // A fresh hasher per iteration, fed the whole input in one update, matches the one-shot raw
    // call below.
    qel::wire::Blake2s h;
    h.update(data);
    auto digest = h.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake2s_Incremental_Wrapper);

void BM_Blake2s_Raw(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    uint8_t digest[BLAKE2S_OUTBYTES];
    // A null key with length 0 selects the unkeyed hash.
    blake2s(digest, data.data(), nullptr, sizeof digest, data.size(), 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake2s_Raw);

}  // namespace
