// Fold records: `handle` of signed resource claims (decode, strict signature check, node-id
// derivation, the claim rules under the store's locks) against the bare strict Ed25519
// verification of the same signing bytes, in the same run; and one expiry pass over a table of
// 100,000 entries (the read-locked scan, with nothing due and with a full batch of 1,024 due),
// against a bare walk of a map of the same size.
#include "src/adapter/qel/behavior/fold/fold_stores.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/crypto/ed25519.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

namespace qel::fold {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kRecords = 4096;
constexpr std::size_t kEntries = 100'000;

identity::EntityKeypair publisher() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x4F);
  return identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed));
}

struct Records {
  identity::EntityKeypair key = publisher();
  std::vector<Bytes> records;
  std::vector<Bytes> signing;
  std::vector<wire::Ed25519Signature> signatures;
  Records() {
    for (uint64_t g = 1; g <= kRecords; ++g) {
      const FoldRecordHeader h{kResourceFoldKind, 0, key.node_id(), g, 0, 30, 0};
      const ResourceFoldBody body{g % 64, ResourceClaim::held(key.node_id(), g)};
      records.push_back(encode_signed_fold_record(h, body, key));
      signing.push_back(fold_signing_bytes(h, body));
      signatures.push_back(key.sign(signing.back()));
    }
  }
};

const Records& records() {
  static const Records r;
  return r;
}

void BM_FoldHandle(benchmark::State& state) {
  const Records& r = records();
  ManualClock clock;
  FoldStores stores;
  ResourceFold fold(stores.resource, clock);
  std::size_t i = 0;
  for (auto _ : state) {
    auto outcome = fold.handle(r.records[i], r.key.entity_id());
    benchmark::DoNotOptimize(outcome);
    if (++i == kRecords) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FoldHandle);

void BM_BareStrictVerify(benchmark::State& state) {
  const Records& r = records();
  const auto key = r.key.entity_id().bytes();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::ed25519_verify_strict(key, r.signing[i], r.signatures[i]));
    if (++i == kRecords) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareStrictVerify);

// One pass at 100,000 entries; `due` of them expired (refilled between passes, off the clock).
void BM_SweepPass100k(benchmark::State& state) {
  const auto due = static_cast<std::size_t>(state.range(0));
  const MonoTime now = MonoTime{} + 1h;
  ResourceFoldStore store;
  for (uint64_t k = 0; k < kEntries; ++k) store.put(k, k % 512, k < due ? now - 1s : now + 1h);
  for (auto _ : state) {
    benchmark::DoNotOptimize(purge_expired_folds(*store.table, *store.guard, *store.counters, now));
    if (due > 0) {
      state.PauseTiming();
      for (uint64_t k = 0; k < due; ++k) store.put(k, k % 512, now - 1s);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SweepPass100k)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The raw primitive: a walk of an ordered map of the same size comparing each expiry.
void BM_BareMapWalk100k(benchmark::State& state) {
  const MonoTime now = MonoTime{} + 1h;
  std::map<uint64_t, MonoTime> map;
  for (uint64_t k = 0; k < kEntries; ++k) map.emplace(k, now + 1h);
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& [k, t] : map) n += t <= now;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareMapWalk100k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel::fold
