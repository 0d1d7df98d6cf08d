// Decoding what arrives for daemon migration: migration messages, daemon snapshots and their
// subscription ledgers. Forged inputs declare huge counts and lengths (2^32 − 1 events, chunk
// bytes, state bytes, ledger entries) over a few bytes: each is refused having allocated nothing by
// its declared size (at most the failure's text). Reported per decode: heap allocations and the
// bytes they asked for, and those bytes per input byte; beside them, in the same run, a valid
// message of 64 events decoded and the raw primitive, a copy of the same input into a fresh vector.

#include "bench/counting_allocator.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/daemon_snapshot.hpp"
#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "tests/support/byte_builder.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using namespace qel;
using Bytes = std::vector<uint8_t>;
using testing::ByteBuilder;

// Runs `decode` on `input` every iteration, counting what it allocates.
void measure(benchmark::State& state, const Bytes& input, const std::function<bool(const Bytes&)>& decode) {
  uint64_t allocations = 0, bytes = 0, refused = 0;
  for (auto _ : state) {
    g_allocations = 0;
    g_allocated_bytes = 0;
    g_counting = true;
    const bool ok = decode(input);
    g_counting = false;
    allocations += g_allocations;
    bytes += g_allocated_bytes;
    refused += ok ? 0 : 1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_decode"] = static_cast<double>(allocations) / n;
  state.counters["alloc_bytes_per_decode"] = static_cast<double>(bytes) / n;
  state.counters["alloc_bytes_per_input_byte"] = static_cast<double>(bytes) / n / static_cast<double>(input.size());
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["refused"] = static_cast<double>(refused) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

bool decode_message(const Bytes& b) {
  auto r = lifecycle::MigrationMessage::decode(b);
  benchmark::DoNotOptimize(r);
  return r.ok();
}

bool parse_snapshot(const Bytes& b) {
  auto r = grivix::DaemonSnapshot::parse(b);
  benchmark::DoNotOptimize(r);
  return r.ok();
}

bool decode_ledger(const Bytes& b) {
  auto r = grivix::decode_subscription_ledger(b);
  benchmark::DoNotOptimize(r);
  return r.ok();
}

void BM_ForgedEventCount(benchmark::State& state) {
  measure(state, ByteBuilder{}.u8(7).u64(1).u32(UINT32_MAX).fill(44).bytes(), decode_message);
}
void BM_ForgedChunkLength(benchmark::State& state) {
  measure(state, ByteBuilder{}.u8(1).u64(1).u64(1).u32(0).u32(1).u32(UINT32_MAX).fill(64).bytes(), decode_message);
}
void BM_ForgedReasonLength(benchmark::State& state) {
  measure(state, ByteBuilder{}.u8(6).u64(1).u16(3).u16(UINT16_MAX).fill(64).bytes(), decode_message);
}
void BM_ForgedEventPayloadLength(benchmark::State& state) {
  measure(state, ByteBuilder{}.u8(7).u64(1).u32(1).fill(32).u32(UINT32_MAX).fill(8).bytes(), decode_message);
}
// A count the bytes can hold (1000 events in 44 KB) whose first event is forged: the events are
// reserved, in proportion to the input, before the first one fails.
void BM_ForgedEventAtTheBound(benchmark::State& state) {
  measure(state, ByteBuilder{}.u8(7).u64(1).u32(1000).fill(32).u32(7001).fill(1000 * 44 - 36).bytes(), decode_message);
}
void BM_ForgedSnapshotStateLength(benchmark::State& state) {
  Bytes b = ByteBuilder{}.u8('C').u8('D').u8('S').u8('1').u8(2).fill(80).u32(UINT32_MAX).u32(0).u8(0).bytes();
  measure(state, b, parse_snapshot);
}
void BM_ForgedLedgerCount(benchmark::State& state) {
  measure(state, ByteBuilder{}.u32(UINT32_MAX).fill(64).bytes(), decode_ledger);
}

Bytes valid_events() {
  ByteBuilder b;
  b.u8(7).u64(1).u32(64);
  for (uint32_t i = 0; i < 64; ++i) b.u64(1).u64(2).u64(i).u64(3).u32(100).fill(100, 0x5A).u64(i);
  return b.bytes();
}
void BM_ValidBufferedEvents(benchmark::State& state) { measure(state, valid_events(), decode_message); }
// The raw primitive: the same input copied into a fresh vector.
void BM_CopyInput(benchmark::State& state) {
  measure(state, valid_events(), [](const Bytes& b) {
    Bytes copy(b.begin(), b.end());
    benchmark::DoNotOptimize(copy.data());
    return true;
  });
}

BENCHMARK(BM_ForgedEventCount);
BENCHMARK(BM_ForgedChunkLength);
BENCHMARK(BM_ForgedReasonLength);
BENCHMARK(BM_ForgedEventPayloadLength);
BENCHMARK(BM_ForgedEventAtTheBound);
BENCHMARK(BM_ForgedSnapshotStateLength);
BENCHMARK(BM_ForgedLedgerCount);
BENCHMARK(BM_ValidBufferedEvents);
BENCHMARK(BM_CopyInput);

}  // namespace
