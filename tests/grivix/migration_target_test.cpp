// The target role: restores answered to the principal (RestoreComplete, or MigrationFailed with the
// reason and text of each refusal), identity choice between the sealed envelope and the factory's
// fallback, a repeated snapshot not restored twice, buffered events and activation, and messages
// from strangers refused with nothing changed.
#include "src/adapter/qel/grivix/migration_target.hpp"

#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::CausalEvent;
using lifecycle::CausalLink;
using lifecycle::MigrationError;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;
using Bytes = std::vector<uint8_t>;
using Code = MigrationFailureReason::Code;

// The peer every snapshot in these tests comes from; later events and activation for the daemon
// are accepted only from it, as the wrong_peer errors against kStranger show.
constexpr uint64_t kPrincipal = 0x0A;
constexpr uint64_t kStranger = 0x0B;

// A process that only counts its restores through a pointer to the fixture's counter, so the count
// outlives each instance the factory makes; its snapshot is always empty.
struct CountingProcess final : DaemonProcess {
  explicit CountingProcess(int* restores) : restores(restores) {}
  std::string name() const override { return "counting"; }
  Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override { return std::optional<wire::SharedBytes>{}; }
  Status<DaemonError> restore(wire::SharedBytes) override {
    ++*restores;
    return Unit{};
  }
  int* restores;
};

// `unseal_snapshot` ignores the snapshot and returns whatever `result` holds; the default Ok(None)
// is the outcome the "envelope opens to nothing" case is refused for.
struct FixedTransport final : MigrationIdentityTransport {
  Result<std::optional<EntityKeypair>, std::string> unseal_snapshot(const DaemonSnapshot&) override { return result; }
  std::optional<std::array<uint8_t, 32>> target_public_key(uint64_t) override { return std::nullopt; }
  Result<std::optional<EntityKeypair>, std::string> result = std::optional<EntityKeypair>{};
};

// Builds an encoded snapshot of `key`'s daemon through `through`, with a one-byte state. With
// `envelope` it sets the encoding's final byte to 1 and appends an envelope-length block that
// begins with the envelope version, which the target then treats as a present identity envelope.
Bytes snapshot_bytes(const EntityKeypair& key, uint64_t through, bool envelope = false) {
  DaemonSnapshot s;
  s.entity_key = key.entity_id();
  s.through_seq = through;
  // The third field is the head sequence that `head_seq` reads back, so a snapshot through 5 has
  // its head at 5.
  s.head_link = {key.origin_hash(), 0, through, 0};
  s.state = wire::SharedBytes::copy_of(Bytes{7});
  Bytes out = s.encode().value();
  if (envelope) {
    out.back() = 1;
    Bytes e(identity::kIdentityEnvelopeLen, 0x3C);
    e[0] = identity::kIdentityEnvelopeVersion;
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// Every answer the target sends is expected to decode as a MigrationMessage.
MigrationMessage decoded(const lifecycle::OutboundMessage& m) { return MigrationMessage::decode(m.bytes).value(); }

MigrationMessage failed(uint64_t origin, MigrationFailureReason reason) {
  return MigrationMessage{MigrationMessage::MigrationFailed{origin, std::move(reason)}};
}

struct MigrationTargetTest : ::testing::Test {
  ManualClock clock;
  // Shared with each target `make` builds, so tests check registration here and must unregister
  // before a second target restores the same daemon.
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>(clock);
  std::shared_ptr<FixedTransport> transport = std::make_shared<FixedTransport>();
  // The hook reads this through `this` on each call, so changing it after `make` (as the refusal
  // cases do) still takes effect.
  bool accepting = true;
  int restores = 0;
  std::vector<uint64_t> restored;
  EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x61));
  // The origin of `key`, used as the daemon id in every message and registration.
  uint64_t x = key.origin_hash();

  // Without a transport the hooks carry no identity transport, and an envelope in the snapshot is
  // never opened.
  std::unique_ptr<MigrationTarget> make(bool with_transport) {
    MigrationTargetHooks hooks;
    if (with_transport) hooks.identity_transport = transport;
    hooks.accepts_migrations = [this] { return accepting; };
    hooks.on_restored = [this](uint64_t o) { restored.push_back(o); };
    return std::make_unique<MigrationTarget>(registry, clock, std::move(hooks));
  }
  // The factory makes a counting process for x; `fallback` is the keypair used when no envelope is
  // opened, and nullopt registers a placeholder factory.
  void allow(MigrationTarget& t, std::optional<EntityKeypair> fallback) {
    t.table().register_factory(x, DaemonFactoryRegistration{[this] { return std::make_unique<CountingProcess>(&restores); },
                                                            std::move(fallback)});
  }
  // Sends the snapshot as SnapshotReady from kPrincipal; `seq` defaults to 5 to match
  // `snapshot_bytes(key, 5)`, so tests sending another snapshot pass both.
  MigrationOutcome send(MigrationTarget& t, const Bytes& bytes, uint64_t seq = 5) {
    return t.restore_migrated_daemon(MigrationMessage::SnapshotReady{x, seq, 0, 1, bytes}, kPrincipal);
  }
};

TEST_F(MigrationTargetTest, ARestoredDaemonIsAnsweredWithRestoreCompleteOnce) {
  auto t = make(false);
  allow(*t, key);
  const auto first = send(*t, snapshot_bytes(key, 5)).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].destination, kPrincipal);
  EXPECT_EQ(decoded(first[0]), (MigrationMessage{MigrationMessage::RestoreComplete{x, 5}}));
  EXPECT_EQ(restored, (std::vector<uint64_t>{x}));
  EXPECT_TRUE(registry->get(x));

  // The same snapshot a second time is answered again with RestoreComplete, but the process is not
  // restored again: `restores` stays at 1.
  const auto again = send(*t, snapshot_bytes(key, 5)).value();
  EXPECT_EQ(decoded(again.at(0)), (MigrationMessage{MigrationMessage::RestoreComplete{x, 5}}));
  EXPECT_EQ(restores, 1);
}

// A copy restored and never activated belongs to one snapshot of the daemon: that snapshot again
// is answered from it, an older one is refused, and a newer one (a later migration's) takes its
// place, so that no migration activates a copy it did not move.
TEST_F(MigrationTargetTest, AnotherSnapshotReplacesACopyNeverActivatedOnlyWhenNewer) {
  auto t = make(false);
  allow(*t, key);
  ASSERT_TRUE(send(*t, snapshot_bytes(key, 5)));
  // Reads the head sequence of the copy in the registry, or 0 when x is not registered.
  const auto head_seq = [&] {
    const auto host = registry->get(x);
    return host ? host->lock()->head_link.sequence : 0;
  };
  ASSERT_EQ(head_seq(), 5u);

  // An older snapshot comes back as an error, not a MigrationFailed answer, and leaves the copy
  // from snapshot 5 in place.
  EXPECT_EQ(send(*t, snapshot_bytes(key, 4), 4).error(),
            MigrationError::state_failed(fmt::format(
                "snapshot 4 of daemon {:#x} is older than the copy restored here from snapshot 5", x)));
  EXPECT_EQ(decoded(send(*t, snapshot_bytes(key, 5)).value().at(0)),
            (MigrationMessage{MigrationMessage::RestoreComplete{x, 5}}));
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(head_seq(), 5u);

  // A newer snapshot restores a fresh process (restores becomes 2) and moves both the registry's
  // head and the entry to 8.
  const auto newer = send(*t, snapshot_bytes(key, 8), 8).value();
  EXPECT_EQ(decoded(newer.at(0)), (MigrationMessage{MigrationMessage::RestoreComplete{x, 8}}));
  EXPECT_EQ(restores, 2);
  EXPECT_EQ(head_seq(), 8u);
  {
    const auto entry = t->table().incoming(x);
    ASSERT_TRUE(entry);
    // The entry's fields are read under its own mutex.
    std::lock_guard lock(entry->mu);
    EXPECT_EQ(entry->snapshot_seq, 8u);
    EXPECT_EQ(entry->replayed_through, 8u);
  }
}

// The snapshot format carries no checksum of its state (the mesh session authenticates what
// crosses it): a principal that flips a state byte gets the daemon restored with that byte.
TEST_F(MigrationTargetTest, ASnapshotWithAStateByteFlippedRestoresWithThatByte) {
  // Copies the state it is restored with into the test's buffer, so the exact bytes handed to the
  // process can be compared.
  struct Recording final : DaemonProcess {
    explicit Recording(Bytes* into) : into(into) {}
    std::string name() const override { return "recording"; }
    Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override { return std::optional<wire::SharedBytes>{}; }
    Status<DaemonError> restore(wire::SharedBytes s) override {
      into->assign(s.span().begin(), s.span().end());
      return Unit{};
    }
    Bytes* into;
  };
  Bytes restored_state;
  auto t = make(false);
  t->table().register_factory(
      x, DaemonFactoryRegistration{[&restored_state] { return std::make_unique<Recording>(&restored_state); }, key});
  const Bytes state = {1, 2, 3, 4, 5, 6, 7, 8};
  DaemonSnapshot s;
  s.entity_key = key.entity_id();
  s.through_seq = 5;
  s.head_link = {x, 0, 5, 0};
  s.state = wire::SharedBytes::copy_of(state);
  Bytes bytes = s.encode().value();
  constexpr std::size_t kStateAt = 89;  // after the header and the state length
  // Checks that the state really starts at that offset, so a format change fails here instead of
  // flipping some other byte.
  ASSERT_TRUE(std::equal(state.begin(), state.end(), bytes.begin() + kStateAt));
  // Flips the low bit of the fourth state byte: 4 ^ 0x01 = 5, hence the expected state {1, 2, 3,
  // 5, 5, 6, 7, 8}.
  bytes[kStateAt + 3] ^= 0x01;

  const auto answers = send(*t, bytes).value();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(decoded(answers[0]), (MigrationMessage{MigrationMessage::RestoreComplete{x, 5}}));
  EXPECT_EQ(restored_state, (Bytes{1, 2, 3, 5, 5, 6, 7, 8}));
}

TEST_F(MigrationTargetTest, RefusedRestoresAnswerMigrationFailed) {
  const EntityKeypair other = EntityKeypair::from_signing_key(testing::key_of(0x62));
  struct Case {
    const char* what;
    bool accepting;
    bool factory;
    bool fallback;
    bool transport;
    Bytes bytes;
    MigrationFailureReason reason;
  };
  // The refusal when an envelope is present, a transport is set and it opens to no keypair: the
  // fallback keypair is not used even though one is registered.
  const std::string none_text =
      "identity envelope open failed: identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) "
      "— refusing to fall back to the pre-provisioned keypair; a present envelope mandates envelope-sourced identity "
      "transport";
  const std::vector<Case> cases = {
      {"not accepting", false, true, true, false, snapshot_bytes(key, 5), MigrationFailureReason::of(Code::NotAccepting)},
      {"no factory", true, false, true, false, snapshot_bytes(key, 5), MigrationFailureReason::of(Code::NoFactory)},
      {"unparsable", true, true, true, false, Bytes{1, 2, 3},
       MigrationFailureReason::state_failed("failed to parse snapshot bytes on target")},
      {"placeholder factory", true, true, false, false, snapshot_bytes(key, 5),
       MigrationFailureReason::state_failed("identity envelope open failed: placeholder factory registered but snapshot "
                                            "has no identity envelope (and no local fallback keypair available)")},
      {"envelope opens to nothing", true, true, true, true, snapshot_bytes(key, 5, true),
       MigrationFailureReason::state_failed(none_text)},
      {"another daemon's snapshot", true, true, true, false, snapshot_bytes(other, 5),
       MigrationFailureReason::state_failed(fmt::format(
           "restore_snapshot failed: StateFailed(\"snapshot origin {:#x} does not match daemon {:#x}\")",
           other.origin_hash(), x))},
  };
  // Each case gets a fresh target; the registry, `accepting` and `restores` are the fixture's and
  // carry across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = make(c.transport);
    accepting = c.accepting;
    // Without `fallback` the factory is a placeholder, which needs an envelope to supply the
    // identity.
    if (c.factory) allow(*t, c.fallback ? std::optional<EntityKeypair>(key) : std::nullopt);
    // Unlike the older-snapshot refusal, these refusals are values: one MigrationFailed answer for
    // x, sent to the principal.
    const auto out = send(*t, c.bytes).value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, kPrincipal);
    EXPECT_EQ(decoded(out[0]), failed(x, c.reason));
    // A refusal leaves nothing behind: no registration, no incoming entry and no reassembly state
    // for any daemon.
    EXPECT_FALSE(registry->get(x));
    EXPECT_FALSE(t->table().incoming(x));
    EXPECT_EQ(t->reassembly().daemons(), 0u);
  }
  // No case reached the process's restore, including the origin mismatch.
  EXPECT_EQ(restores, 0);
}

TEST_F(MigrationTargetTest, TheEnvelopeIsOpenedOnlyWithATransport) {
  auto without = make(false);
  allow(*without, key);
  ASSERT_EQ(decoded(send(*without, snapshot_bytes(key, 5, true)).value().at(0)),
            (MigrationMessage{MigrationMessage::RestoreComplete{x, 5}}));
  // Frees x in the shared registry so the second target can restore it.
  registry->unregister(x).value();

  auto with = make(true);
  // No fallback here, so the identity can only come from the transport's keypair.
  allow(*with, std::nullopt);
  transport->result = std::optional<EntityKeypair>(key);
  ASSERT_EQ(decoded(send(*with, snapshot_bytes(key, 5, true)).value().at(0)),
            (MigrationMessage{MigrationMessage::RestoreComplete{x, 5}}));
  EXPECT_FALSE(registry->get(x)->lock()->identity.is_read_only());
}

TEST_F(MigrationTargetTest, ReassemblyFailuresAreErrorsWithoutAnswers) {
  auto t = make(false);
  // Declares a snapshot in 2 pieces and sends an empty first piece; reassembly fails, and the
  // result is an error with no answer for the principal.
  const auto out = t->restore_migrated_daemon(MigrationMessage::SnapshotReady{x, 5, 0, 2, {}}, kPrincipal);
  EXPECT_EQ(out.error(), MigrationError::state_failed("snapshot reassembly failed: ChunkTooLarge { len: 0 }"));
}

TEST_F(MigrationTargetTest, EventsReplayThenActivationAnswersAgainFromTheCompletedEntry) {
  auto t = make(false);
  allow(*t, key);
  ASSERT_TRUE(send(*t, snapshot_bytes(key, 5)));
  std::vector<CausalEvent> events;
  events.push_back(CausalEvent{wire::SharedBytes::copy_of(Bytes{1}), CausalLink{0x99, 0, 6, 0}, 0});
  // Events from a peer other than the one the snapshot came from are refused with wrong_peer and
  // leave the buffer empty.
  const auto stranger = t->buffered_events(MigrationMessage::BufferedEvents{x, events}, kStranger);
  EXPECT_EQ(stranger.error(), MigrationError::wrong_peer(x, kStranger, kPrincipal));
  EXPECT_TRUE(t->table().incoming(x)->buffer.empty());

  const auto replayed = t->buffered_events(MigrationMessage::BufferedEvents{x, events}, kPrincipal).value();
  // Replaying the event at sequence 6 answers ReplayComplete through 6, carrying the snapshot's
  // head link {x, 0, 5, 0}.
  EXPECT_EQ(decoded(replayed.at(0)),
            (MigrationMessage{MigrationMessage::ReplayComplete{x, 6, CausalLink{x, 0, 5, 0}}}));
  EXPECT_EQ(t->activate_target(x, kStranger).error(), MigrationError::wrong_peer(x, kStranger, kPrincipal));
  // One refusal each for the stranger's events and its activation.
  EXPECT_EQ(t->refused_peers(), 2u);
  EXPECT_EQ(t->table().incoming(x)->phase, MigrationPhase::Replay);

  // Activation is answered with ActivateAck{x, 6} both times; the second answer comes from the
  // completed entry rather than activating again.
  for (int i = 0; i < 2; ++i) {
    const auto ack = t->activate_target(x, kPrincipal).value();
    EXPECT_EQ(ack.at(0).destination, kPrincipal);
    EXPECT_EQ(decoded(ack.at(0)), (MigrationMessage{MigrationMessage::ActivateAck{x, 6}}));
  }
  // After activation the incoming entry is gone and the daemon stays registered, so a later
  // activation for an unknown origin, or events for x, fail with daemon_not_found.
  EXPECT_FALSE(t->table().incoming(x));
  EXPECT_TRUE(registry->get(x));
  EXPECT_EQ(t->activate_target(x + 1, kPrincipal).error(), MigrationError::daemon_not_found(x + 1));
  EXPECT_EQ(t->buffered_events(MigrationMessage::BufferedEvents{x, {}}, kPrincipal).error(),
            MigrationError::daemon_not_found(x));
}

TEST_F(MigrationTargetTest, EventsAfterActivationAreDroppedAndAnswered) {
  auto t = make(false);
  allow(*t, key);
  ASSERT_TRUE(send(*t, snapshot_bytes(key, 5)));
  // Puts the entry past replay by hand, as activation would.
  t->table().incoming(x)->phase = MigrationPhase::Cutover;
  std::vector<CausalEvent> events;
  events.push_back(CausalEvent{wire::SharedBytes::copy_of(Bytes{1}), CausalLink{0x99, 0, 6, 0}, 0});
  const auto out = t->buffered_events(MigrationMessage::BufferedEvents{x, events}, kPrincipal).value();
  // The event is dropped: the answer still reports the snapshot's sequence 5, and nothing is
  // buffered.
  EXPECT_EQ(decoded(out.at(0)), (MigrationMessage{MigrationMessage::ReplayComplete{x, 5, CausalLink{x, 0, 5, 0}}}));
  EXPECT_TRUE(t->table().incoming(x)->buffer.empty());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
