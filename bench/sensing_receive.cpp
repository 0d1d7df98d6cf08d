// Receiving sensing deliveries and the sensing tick, each beside the raw primitive it costs:
// - one signed reading received through the 0x0C03 branch (decoded, admitted, verified, guarded,
//   stored and observed for a local subscriber) against a bare strict Ed25519 verification of its
//   32-byte digest;
// - one sensing tick over 1,000 received streams, each with a local subscriber and a latest
//   delivery, against copying those 1,000 stream keys out of a map once.
#include "src/adapter/qel/mesh/sensing/sensing_tick.hpp"
#include "tests/support/sensing_receiver.hpp"
#include "wire/src/crypto/ed25519.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace qel;
using wire::Duration;

constexpr size_t kBatch = 4096;

// The next `kBatch` readings of the producer's stream, from sequence number `first`.
std::vector<std::vector<uint8_t>> sign_batch(const test::SensingReceiver& node, uint64_t first) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(kBatch);
  for (uint64_t seq = first; seq < first + kBatch; ++seq) {
    out.push_back(sensing::sensing_record_encode(node.producer.sign(node.producer.reading("temp", seq))).value());
  }
  return out;
}

void BM_DeliveryReceivedAndVerified(benchmark::State& state) {
  test::SensingReceiver node;
  node.subscribe(node.producer.key(), sensing::SensingSubscriber::local(), Duration::from_secs(1),
                 Duration::from_secs(3600));
  uint64_t next = 0;
  std::vector<std::vector<uint8_t>> batch = sign_batch(node, next);
  size_t at = 0;
  for (auto _ : state) {
    if (at == batch.size()) {
      state.PauseTiming();
      next += kBatch;
      batch = sign_batch(node, next);
      at = 0;
      state.ResumeTiming();
    }
    node.deliver_events({batch[at++]});
  }
  if (node.stats().binding_rejected.load() != 0 || node.stats().delivery_duplicate.load() != 0) {
    state.SkipWithError("a delivery was refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliveryReceivedAndVerified);

void BM_BareStrictVerify(benchmark::State& state) {
  const test::SensingProducer producer(0x44);
  const sensing::SensingDelivery d = producer.sign(producer.reading("temp", 0));
  const sensing::Key32 digest = sensing::sensing_attestation_message(d);
  const auto key = producer.keys->entity_id().bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::ed25519_verify_strict(key, digest, d.signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStrictVerify);

void BM_TickWith1000Streams(benchmark::State& state) {
  test::SensingReceiver node;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "s" + std::to_string(i);
    node.subscribe(node.producer.key(name), sensing::SensingSubscriber::local(), Duration::from_secs(1),
                   Duration::from_secs(3600));
    node.deliver(node.producer.sign(node.producer.reading(name, 0)));
  }
  for (auto _ : state) mesh::sensing_maintenance_tick(node.ctx);
  state.counters["streams"] = 1000;
}
BENCHMARK(BM_TickWith1000Streams);

void BM_RawCopyOf1000StreamKeys(benchmark::State& state) {
  test::SensingReceiver node;
  std::unordered_map<sensing::SensingKey, int, wire::SipHasher> map;
  for (int i = 0; i < 1000; ++i) map.emplace(node.producer.key("s" + std::to_string(i)), i);
  for (auto _ : state) {
    std::vector<sensing::SensingKey> keys;
    keys.reserve(map.size());
    for (const auto& [k, v] : map) keys.push_back(k);
    benchmark::DoNotOptimize(keys.data());
  }
}
BENCHMARK(BM_RawCopyOf1000StreamKeys);

}  // namespace
