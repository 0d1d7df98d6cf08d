// The capability index at 10,000 entries: `apply` of a newer version with the same tags (no
// posting work) and with one tag changed (posting work), lookup by a posting key, and the peer tag
// cache's hit on 1 and 8 threads; each beside the raw primitive it is built on (a hash-map lookup
// of a 16-byte key, a shared-pointer copy under a mutex). Allocations per operation are counted on
// the calling thread.
#include "bench/counting_allocator.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/peer_tag_cache.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::behavior {
namespace {

constexpr uint64_t kEntries = 10'000;

CapabilityEntry entry_of(uint64_t node, uint64_t version, bool changed = false) {
  CapabilityEntry e;
  e.node_id = node;
  e.version = version;
  e.ttl_secs = 3600;
  e.tags = {"edge",
            "hardware.gpu",
            "hardware.memory_gb=64",
            fmt::format("software.model.0.id=model{}", node % 50),
            fmt::format("software.tool.0.tool_id=tool{}", node % 20),
            changed ? fmt::format("scope:region:r{}", version % 2) : "scope:region:eu"};
  e.hardware = HardwareSummary{"nvidia", 64, 24, 1};
  return e;
}

std::unique_ptr<CapabilityIndex> full_index() {
  auto index = std::make_unique<CapabilityIndex>();
  for (uint64_t n = 1; n <= kEntries; ++n) (void)index->apply(entry_of(n, 1));
  return index;
}

void report_allocations(benchmark::State& state, uint64_t allocations, uint64_t bytes) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / n;
  state.counters["bytes_per_op"] = static_cast<double>(bytes) / n;
}

// Args: 0 same tags (no posting work), 1 one tag changed (posting work).
void BM_ApplyAt10000(benchmark::State& state) {
  auto index = full_index();
  const bool changed = state.range(0) != 0;
  uint64_t version = 2, node = 1, allocations = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CapabilityEntry e = entry_of(node, version, changed);
    state.ResumeTiming();
    g_counting = true;
    g_allocations = 0;
    g_allocated_bytes = 0;
    auto r = index->apply(std::move(e));
    g_counting = false;
    allocations += g_allocations;
    bytes += g_allocated_bytes;
    benchmark::DoNotOptimize(r);
    if (++node > kEntries) {
      node = 1;
      ++version;
    }
  }
  report_allocations(state, allocations, bytes);
}
BENCHMARK(BM_ApplyAt10000)->ArgNames({"tags_changed"})->Arg(0)->Arg(1);

void BM_PostedLookupAt10000(benchmark::State& state) {
  auto index = full_index();
  uint64_t i = 0, allocations = 0, bytes = 0;
  const std::vector<std::string> keys = {"model:model7", "tool:tool3", "gpu:vendor:nvidia"};
  for (auto _ : state) {
    g_counting = true;
    g_allocations = 0;
    g_allocated_bytes = 0;
    auto found = index->posted(PostingMap::Derived, keys[i++ % keys.size()]);
    g_counting = false;
    allocations += g_allocations;
    bytes += g_allocated_bytes;
    benchmark::DoNotOptimize(found);
  }
  report_allocations(state, allocations, bytes);
}
BENCHMARK(BM_PostedLookupAt10000);

// Raw: a 16-byte key looked up in a hash map of 10,000 under a shared lock.
void BM_RawEntryLookup(benchmark::State& state) {
  std::unordered_map<CapabilityEntryKey, uint64_t, CapabilityEntryKeyHash> map;
  for (uint64_t n = 1; n <= kEntries; ++n) map.emplace(CapabilityEntryKey{0, n}, n);
  std::shared_mutex mu;
  uint64_t n = 0;
  for (auto _ : state) {
    std::shared_lock l(mu);
    benchmark::DoNotOptimize(map.find(CapabilityEntryKey{0, 1 + n++ % kEntries}));
  }
}
BENCHMARK(BM_RawEntryLookup);

CapabilityIndex* g_index = nullptr;
PeerTagCache* g_cache = nullptr;

void BM_TagCacheHit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_index = full_index().release();
    g_cache = new PeerTagCache();
    for (uint64_t n = 1; n <= 200; ++n) (void)g_cache->lookup(*g_index, n);
  }
  uint64_t n = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(g_cache->lookup(*g_index, 1 + n++ % 200));
  if (state.thread_index() == 0) {
    delete g_cache;
    delete g_index;
  }
}
BENCHMARK(BM_TagCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// Raw: a shared pointer copied out of a map under a mutex.
std::mutex g_raw_mu;
std::unordered_map<uint64_t, std::shared_ptr<const TagSet>>* g_raw = nullptr;

void BM_RawSharedCopyUnderMutex(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_raw = new std::unordered_map<uint64_t, std::shared_ptr<const TagSet>>();
    for (uint64_t n = 1; n <= 200; ++n) g_raw->emplace(n, std::make_shared<const TagSet>());
  }
  uint64_t n = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    std::shared_ptr<const TagSet> copy;
    {
      std::lock_guard l(g_raw_mu);
      copy = g_raw->at(1 + n++ % 200);
    }
    benchmark::DoNotOptimize(copy);
  }
  if (state.thread_index() == 0) {
    delete g_raw;
    g_raw = nullptr;
  }
}
BENCHMARK(BM_RawSharedCopyUnderMutex)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qel::behavior
