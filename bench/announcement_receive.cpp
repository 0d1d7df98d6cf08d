// Receiving capability announcements through the 0x0C00 branch, over one node's own tables (the
// node has no socket, so nothing is re-flooded), beside the raw primitive in the same run:
// - a duplicate copy (the same bytes again), dropped by the keyed digest of its bytes before it is
//   parsed;
// - a fresh copy (a new version of one relayed announcement): parsed, verified, marked seen,
//   stored and indexed;
// - a bare strict Ed25519 verification of one announcement's transcript.
// Duplicates must cost orders of magnitude less than fresh copies.
#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x0C00'0001;
constexpr uint64_t kRelay = 0x0C00'0002;
constexpr size_t kBatch = 4096;

wire::Ed25519SigningKey signer() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5A);
  return wire::Ed25519SigningKey::from_seed(seed);
}

behavior::CapabilityAnnouncement relayed(uint64_t version) {
  static const wire::Ed25519SigningKey key = signer();
  behavior::CapabilityAnnouncement a;
  a.entity_id = identity::EntityId(key.public_key());
  a.node_id = identity::derive_node_id(a.entity_id);
  a.version = version;
  a.timestamp_ns = 1'767'225'600'000'000'000ull;
  a.ttl_secs = 600;
  a.hop_count = 1;
  for (const char* t : {"hardware.memory_gb=64", "software.os=linux", "nat:open", "causal:log:7", "heat:log=3"}) {
    a.capabilities.tags.insert(behavior::Tag::parse(t).value());
  }
  a.capabilities.metadata = {{"region", "eu-west-1"}, {"priority", "high"}};
  const std::string transcript = a.signed_payload();
  a.signature = key.sign({reinterpret_cast<const uint8_t*>(transcript.data()), transcript.size()});
  return a;
}

std::vector<wire::SharedBytes> event_of(const behavior::CapabilityAnnouncement& a) {
  const std::string json = a.to_json();
  return {wire::SharedBytes::copy_of({reinterpret_cast<const uint8_t*>(json.data()), json.size()})};
}

struct Receiver {
  ManualClock clock;
  std::shared_ptr<NodeTables> tables =
      NodeTables::create(console_config(std::array<uint8_t, 32>{1}), kSelf, clock).value();
  AnnouncementReceiver node = AnnouncementReceiver::of(*tables);
  AnnouncementSendPath path = AnnouncementSendPath::of(*tables, nullptr);

  void handle(const std::vector<wire::SharedBytes>& events) {
    handle_capability_announcements(node, path, kRelay, events, clock);
  }
};

void BM_DuplicateCopy(benchmark::State& state) {
  Receiver r;
  const auto events = event_of(relayed(1));
  r.handle(events);
  for (auto _ : state) r.handle(events);
  if (r.tables->announcements.signature_checks->load() != 1) state.SkipWithError("a duplicate was verified");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DuplicateCopy);

void BM_FreshCopy(benchmark::State& state) {
  Receiver r;
  uint64_t next = 1;
  std::vector<std::vector<wire::SharedBytes>> batch;
  size_t at = 0;
  for (auto _ : state) {
    if (at == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) batch.push_back(event_of(relayed(next++)));
      at = 0;
      state.ResumeTiming();
    }
    r.handle(batch[at++]);
  }
  if (r.tables->announcements.signature_checks->load() != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not all verified");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FreshCopy);

void BM_BareStrictVerify(benchmark::State& state) {
  const behavior::CapabilityAnnouncement a = relayed(1);
  const std::string transcript = a.signed_payload();
  const std::span<const uint8_t> message{reinterpret_cast<const uint8_t*>(transcript.data()), transcript.size()};
  for (auto _ : state) benchmark::DoNotOptimize(wire::ed25519_verify_strict(a.entity_id.bytes(), message, *a.signature));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareStrictVerify);

}  // namespace
