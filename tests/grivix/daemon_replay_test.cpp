// Replay of buffered events into a restored daemon: contiguous sequences only, a failure that
// leaves the failed event buffered for the next replay, the buffer's limits, and the chain rule
// (parent and horizon) against values computed by an independent XXH3 tool.
#include "src/adapter/qel/grivix/daemon_replay.hpp"

#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::CausalEvent;
using lifecycle::CausalLink;
using lifecycle::MigrationError;
using lifecycle::MigrationPhase;

wire::SharedBytes bytes_of(std::string_view text) {
  return wire::SharedBytes::copy_of(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Emits `outputs` for every event and fails on the sequences in `fail_on`.
struct ScriptedProcess final : DaemonProcess {
  std::string name() const override { return "scripted"; }
  Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override { return std::optional<wire::SharedBytes>{}; }
  Status<DaemonError> restore(wire::SharedBytes) override { return Unit{}; }
  Result<std::vector<wire::SharedBytes>, DaemonError> process(const CausalEvent& e) override {
    if (fail_on.count(e.link.sequence)) return DaemonError::process_failed("refused event");
    seen.push_back(e.link.sequence);
    std::vector<wire::SharedBytes> out;
    for (const auto& o : outputs) out.push_back(bytes_of(o));
    return out;
  }
  std::set<uint64_t> fail_on;
  std::vector<std::string> outputs;
  std::vector<uint64_t> seen;
};

CausalEvent event(uint64_t seq, std::string_view payload = "e", uint64_t origin = 0x2222) {
  return CausalEvent{bytes_of(payload), CausalLink{origin, 0, seq, 0}, 0};
}

struct DaemonReplay : ::testing::Test {
  ManualClock clock;
  DaemonRegistry registry{clock};
  EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x51));
  ScriptedProcess* process = nullptr;
  IncomingMigration entry;

  DaemonReplay() {
    auto p = std::make_unique<ScriptedProcess>();
    process = p.get();
    EXPECT_TRUE(registry.register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::move(p), {}, {key.origin_hash(), 0, 4, 0}, 4})));
    entry.daemon_origin = key.origin_hash();
    entry.replayed_through = 4;
  }

  void buffer(std::vector<uint64_t> seqs) {
    std::vector<CausalEvent> events;
    for (uint64_t s : seqs) events.push_back(event(s, "12345"));
    ASSERT_TRUE(buffer_incoming_events(entry, std::move(events)));
  }
  std::vector<uint64_t> buffered() const {
    std::vector<uint64_t> out;
    for (const auto& [seq, _] : entry.buffer) out.push_back(seq);
    return out;
  }
};

TEST_F(DaemonReplay, OnlyTheContiguousRunIsReplayedAndOldEventsAreDropped) {
  buffer({5, 6, 8, 3, 4});
  EXPECT_EQ(entry.phase, MigrationPhase::Replay);
  ASSERT_TRUE(replay_buffered_events(registry, entry));
  EXPECT_EQ(process->seen, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(entry.replayed_through, 6u);
  EXPECT_EQ(buffered(), (std::vector<uint64_t>{8}));
  EXPECT_EQ(entry.buffered_bytes, 5u);
  ASSERT_TRUE(replay_buffered_events(registry, entry));  // still a gap at 7
  EXPECT_EQ(entry.replayed_through, 6u);
  EXPECT_EQ(registry.get(key.origin_hash())->lock()->replay.events_processed, 2u);
}

TEST_F(DaemonReplay, AFailedEventStaysBufferedForTheNextReplay) {
  process->fail_on = {6};
  buffer({5, 6, 7});
  const auto failed = replay_buffered_events(registry, entry);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), MigrationError::state_failed("daemon process failed: refused event"));
  EXPECT_EQ(entry.replayed_through, 5u);
  EXPECT_EQ(buffered(), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(entry.buffered_bytes, 10u);
  EXPECT_EQ(registry.get(key.origin_hash())->lock()->replay.process_failures, 1u);

  process->fail_on.clear();
  ASSERT_TRUE(replay_buffered_events(registry, entry));
  EXPECT_EQ(entry.replayed_through, 7u);
  EXPECT_EQ(entry.buffered_bytes, 0u);
}

// However many events wait behind the one the daemon fails on, a replay tries that one and leaves
// the others where they are: none is taken out and put back.
TEST_F(DaemonReplay, AnEventTheDaemonFailsOnLeavesEveryEventBehindItWhereItWas) {
  process->fail_on = {5};
  std::vector<uint64_t> seqs;
  for (uint64_t s = 5; s < 5 + 10'000; ++s) seqs.push_back(s);
  buffer(seqs);
  std::vector<const CausalEvent*> where;
  for (const auto& [seq, e] : entry.buffer) where.push_back(&e);
  const uint64_t bytes = entry.buffered_bytes;
  for (int round = 0; round < 100; ++round) ASSERT_FALSE(replay_buffered_events(registry, entry));
  EXPECT_EQ(registry.get(key.origin_hash())->lock()->replay.process_failures, 100u) << "one event tried a replay";
  EXPECT_EQ(entry.replayed_through, 4u);
  EXPECT_EQ(entry.buffered_bytes, bytes);
  size_t i = 0;
  for (const auto& [seq, e] : entry.buffer) ASSERT_EQ(&e, where[i++]) << seq << " was moved";

  process->fail_on.clear();
  ASSERT_TRUE(replay_buffered_events(registry, entry));
  EXPECT_EQ(entry.replayed_through, 5u + 10'000 - 1);
  EXPECT_TRUE(entry.buffer.empty());
  EXPECT_EQ(entry.buffered_bytes, 0u);
}

TEST_F(DaemonReplay, AMissingHostFailsAndKeepsTheEvents) {
  buffer({5});
  ASSERT_TRUE(registry.unregister(key.origin_hash()));
  const auto failed = replay_buffered_events(registry, entry);
  EXPECT_EQ(failed.error().detail, DaemonError::not_found(key.origin_hash()).text());
  EXPECT_EQ(buffered(), (std::vector<uint64_t>{5}));
  EXPECT_EQ(entry.replayed_through, 4u);
}

TEST_F(DaemonReplay, TheBufferRefusesWhatDoesNotFit) {
  std::vector<CausalEvent> events;
  events.push_back(event(5, std::string(kMaxBufferedEventBytes - 10, 'x')));
  events.push_back(event(6, std::string(10, 'y')));
  events.push_back(event(7, "z"));
  events.push_back(event(8, ""));
  const auto full = buffer_incoming_events(entry, std::move(events));
  EXPECT_EQ(full.error(), MigrationError::buffer_full(2, kMaxBufferedEventBytes));
  EXPECT_EQ(buffered(), (std::vector<uint64_t>{5, 6}));  // 7 and everything after it dropped

  // Replacing an event of the same sequence frees its bytes.
  entry.buffer.erase(5);
  entry.buffered_bytes = 10;
  std::vector<CausalEvent> again;
  again.push_back(event(6, std::string(3, 'w')));
  EXPECT_TRUE(buffer_incoming_events(entry, std::move(again)));
  EXPECT_EQ(entry.buffered_bytes, 3u);
}

DaemonHost::Fields fields_with(std::vector<std::string> outputs, CausalLink head) {
  auto p = std::make_unique<ScriptedProcess>();
  p->outputs = std::move(outputs);
  return DaemonHost::Fields{EntityKeypair::from_signing_key(testing::key_of(0x52)), std::move(p), {}, head, 0};
}

TEST(DaemonChain, ParentAndHorizonMatchTheGoldenValues) {
  DaemonHost::Fields host = fields_with({"out1", "out2"}, {0x1111, 0, 5, 0xABC});
  host.replay.observed[0x1111] = 1;
  ASSERT_TRUE(process_daemon_event(host, event(3, "in", 0x2222)));

  const uint64_t horizon = 0x280000103040;
  EXPECT_EQ(observed_horizon(host.replay.observed), horizon);
  EXPECT_EQ(host.head_link, (CausalLink{0x1111, horizon, 7, 0xe6834e0c823eea9a}));
  EXPECT_EQ(chain_parent({0x1111, 0, 5, 0xABC}, {}), 0xb1c8716349390594u);
  EXPECT_EQ(host.replay.last_payload.span().size(), 4u);
  EXPECT_EQ(host.replay.events_emitted, 2u);
  EXPECT_EQ(host.replay.observed_advances, 1u);
  EXPECT_EQ(host.replay.observed.at(0x2222), 3u);
  EXPECT_EQ(observed_horizon({}), 0u);

  // A lower sequence from a known origin does not move what was observed.
  ASSERT_TRUE(process_daemon_event(host, event(2, "in", 0x2222)));
  EXPECT_EQ(host.replay.observed_advances, 1u);
}

// The horizon takes each origin once, when the daemon first observes it: an emitting event costs
// the same whatever number of origins the daemon observed before, and the horizon stays the one
// computed from every origin. Origins put there another way are taken once, at the next emit.
TEST(DaemonChain, AnEventFoldsIntoTheHorizonOnlyAnOriginFirstObserved) {
  DaemonHost::Fields host = fields_with({"out"}, {0x1111, 0, 5, 0});
  constexpr uint64_t kOrigins = 100'000;
  for (uint64_t o = 1; o <= kOrigins; ++o) host.replay.observed[o << 20] = 1;
  ASSERT_TRUE(process_daemon_event(host, event(1, "in", 0x2222)));
  EXPECT_EQ(host.replay.horizon_folds, kOrigins + 1) << "taken once at the first emit";
  EXPECT_EQ(host.head_link.horizon, observed_horizon(host.replay.observed));

  for (uint64_t seq = 2; seq < 1'002; ++seq) ASSERT_TRUE(process_daemon_event(host, event(seq, "in", 0x2222)));
  EXPECT_EQ(host.replay.horizon_folds, kOrigins + 1) << "known origins fold nothing";
  ASSERT_TRUE(process_daemon_event(host, event(1, "in", 0x3333)));
  EXPECT_EQ(host.replay.horizon_folds, kOrigins + 2) << "a new origin folds itself alone";
  EXPECT_EQ(host.head_link.horizon, observed_horizon(host.replay.observed));
  EXPECT_EQ(host.replay.events_emitted, 1'002u);
}

TEST(DaemonChain, TheLastSequenceCannotBeExceeded) {
  DaemonHost::Fields host = fields_with({"out"}, {0x1111, 0, std::numeric_limits<uint64_t>::max(), 0});
  const auto failed = process_daemon_event(host, event(1));
  EXPECT_EQ(failed.error(), DaemonError::process_failed("causal sequence overflow"));
  EXPECT_EQ(host.head_link.sequence, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(host.replay.events_emitted, 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
