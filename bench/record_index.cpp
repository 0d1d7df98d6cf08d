// A pull of 64 keys through the record index and the keyed store, against a bare evaluation of the
// same 64 keys; and entity-index snapshot reads while another thread rebuilds, against reads alone.

#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/org/keyed_store.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace qel;
using namespace qel::mesh;

// Wall-clock seconds the clock is set to; each capability row's expiry field is set one hour past
// it.
constexpr uint64_t kNow = 1'000'000;

// All 32 bytes are zero except the first two, so k32(i) and k32(i, j + 1) differ only in their
// second byte.
Key32 k32(uint8_t a, uint8_t b = 0) {
  Key32 k{};
  k[0] = a;
  k[1] = b;
  return k;
}

// Sixty-four row keys, each with four capability rows keyed (i, j + 1) and listed under subject
// k32(i), for 256 rows in all.
struct Setup {
  ManualClock clock{MonoTime{}, WallTime{std::chrono::seconds(kNow)}};
  KeyedStoreParts parts{std::make_shared<EntityIndex>(), std::make_shared<OrgCapabilityRows>(),
                        std::make_shared<InstalledStoreSlot>(), std::make_shared<GrantMap>(),
                        std::make_shared<RevocationEpoch>()};
  std::shared_ptr<KeyedStore> store = std::make_shared<KeyedStore>(parts, clock);
  std::vector<RowKey> keys;

  Setup() {
    // Both `rows` and `by_subject` are filled under one hold of the rows mutex.
    std::lock_guard lock(parts.rows->mutex);
    for (uint8_t i = 0; i < 64; ++i) {
      RowKey key = RowKey::make(1, k32(1), k32(2), k32(i));
      keys.push_back(key);
      for (uint8_t j = 0; j < 4; ++j) {
        RowKey cap = RowKey::make(1, k32(1), k32(2), k32(i, static_cast<uint8_t>(j + 1)));
        parts.rows->rows[cap] = CapabilityRow{false, 1, k32(9), kNow + 3600, k32(7), k32(i, j), 1};
        parts.rows->by_subject[k32(i)].push_back(cap);
      }
    }
  }
};

void BM_BareEvaluate64(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    // All 64 keys are evaluated in one call and then read back row by row; this is the figure
    // `BM_Pull64` is set against.
    auto ev = s.store->evaluate(s.keys);
    for (const auto& k : s.keys) benchmark::DoNotOptimize(ev->row(k));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_BareEvaluate64);

void BM_Pull64(benchmark::State& state) {
  Setup s;
  RecordIndex index(s.store, std::make_shared<WakeEvent>(), std::make_shared<RecordIndexStats>());
  for (const auto& k : s.keys) index.put_row(k);
  index.set_owner(1);
  for (auto _ : state) {
    auto out = index.pull(1, PullRequest::full());
    benchmark::DoNotOptimize(out);
    // Clearing the index is left out of the timing, so only the pull itself is counted.
    state.PauseTiming();
    index.clear_all();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Pull64);

class Sources : public EntitySources {
 public:
  std::vector<std::pair<uint64_t, Key32>> bindings() const override {
    std::vector<std::pair<uint64_t, Key32>> out;
    // Two hundred bindings, id i to k32(i); a `uint8_t` counter reaches 199 without wrapping.
    for (uint8_t i = 0; i < 200; ++i) out.emplace_back(i, k32(i));
    return out;
  }
  std::optional<Key32> binding_of(uint64_t id) const override { return k32(static_cast<uint8_t>(id)); }
  std::optional<Session> session_of(uint64_t id) const override { return Session{id, id, true}; }
};

void entity_reads(benchmark::State& state, bool rebuilding) {
  EntityIndex idx;
  Sources src;
  idx.rebuild(src);
  std::atomic<bool> stop{false};
  std::thread writer;
  if (rebuilding) {
    // Until `stop` is set, the writer rebuilds over and over under `rebuild_lock`, while the
    // reader below takes snapshots without that lock.
    writer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::lock_guard lock(idx.rebuild_lock());
        idx.rebuild(src);
      }
    });
  }
  uint8_t i = 0;
  for (auto _ : state) {
    auto snap = idx.snapshot();
    // `i` is a `uint8_t` and wraps after 255, so keys run 0..199, then 200..255 map to 0..55, then
    // 0 again; every key is within the 200 bindings.
    benchmark::DoNotOptimize(snap->lookup(k32(i++ % 200)));
  }
  // `stop` is set only after the timed loop, so the writer can leave its loop and the join
  // returns.
  stop.store(true);
  if (writer.joinable()) writer.join();
}

void BM_EntityReadQuiet(benchmark::State& state) { entity_reads(state, false); }
void BM_EntityReadDuringRebuilds(benchmark::State& state) { entity_reads(state, true); }
BENCHMARK(BM_EntityReadQuiet);
BENCHMARK(BM_EntityReadDuringRebuilds);

}  // namespace
