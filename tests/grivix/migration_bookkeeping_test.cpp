// Migration bookkeeping: a restored daemon is registered only when the snapshot is the daemon's
// and the identity the snapshot's, its incoming entry moves to the completed table once, the
// orchestrator stages snapshots only in phase Snapshot, and the source retires its daemon only
// after cutover.
#include "src/adapter/qel/grivix/migration_bookkeeping.hpp"

#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationError;
using lifecycle::MigrationPhase;

// A daemon process whose restore either fails with a fixed error when refuse is set, or copies the
// state bytes into restored so a test can see what reached it. Its snapshot yields an empty
// optional.
struct StateProcess final : DaemonProcess {
  std::string name() const override { return "counter"; }
  Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override { return std::optional<wire::SharedBytes>{}; }
  Status<DaemonError> restore(wire::SharedBytes state) override {
    if (refuse) return DaemonError::restore_failed("state is from the future");
    restored.assign(state.span().begin(), state.span().end());
    return Unit{};
  }
  // Set before registration to make restore fail, as the "state refused" case needs.
  bool refuse = false;
  std::vector<uint8_t> restored;
};

EntityKeypair daemon_key(uint8_t fill) { return EntityKeypair::from_signing_key(testing::key_of(fill)); }

// Builds a snapshot of key's daemon. through_seq and the head link's third field both take
// through, and the state is the bytes {1, 2, 3}. bindings stay default unless a test sets them.
// The default of 5 is the value the tests expect in replayed_through.
DaemonSnapshot snapshot_of(const EntityKeypair& key, uint64_t through = 5) {
  DaemonSnapshot s;
  s.entity_key = key.entity_id();
  s.through_seq = through;
  s.head_link = {key.origin_hash(), 0, through, 0xABC};
  s.state = wire::SharedBytes::copy_of(std::vector<uint8_t>{1, 2, 3});
  return s;
}

// The target table shares registry with the test, so what it registers shows through registry->get
// and registry->size. x is the id the restore helper registers under.
struct MigrationBookkeeping : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>(clock);
  MigrationTargetTable target{registry, clock};
  EntityKeypair key = daemon_key(0x41);
  uint64_t x = key.origin_hash();

  // Registers under x with factory setting 7, flags 9, source node 0x50 and principal 0x60. seen
  // receives the raw process pointer before ownership moves into the table, so a test can read
  // restored afterwards.
  Status<MigrationError> restore(DaemonSnapshot s, EntityKeypair identity, StateProcess** seen = nullptr) {
    auto process = std::make_unique<StateProcess>();
    if (seen) *seen = process.get();
    return target.register_restored_daemon(x, std::move(s), std::move(identity), std::move(process), 7, 9, 0x50, 0x60);
  }
};

// Both ledger entries carry key 1 and channel "orders", so they collapse to one subscription that
// holds {2}.
TEST_F(MigrationBookkeeping, ARestoredDaemonIsRegisteredWithItsStateAndAnIncomingEntry) {
  DaemonSnapshot s = snapshot_of(key);
  const wire::ChannelName chan = wire::validate_channel_name("orders").value();
  const std::vector<SubscriptionEntry> entries = {{1, chan, std::vector<uint8_t>{1}}, {1, chan, std::vector<uint8_t>{2}}};
  s.bindings = encode_subscription_ledger(entries);
  StateProcess* process = nullptr;
  // Asserted rather than expected, because process is dereferenced next.
  ASSERT_TRUE(restore(s, key, &process));

  EXPECT_EQ(process->restored, (std::vector<uint8_t>{1, 2, 3}));
  const auto host = registry->get(x);
  ASSERT_TRUE(host);
  {
    const auto fields = host->lock();
    EXPECT_EQ(fields->head_link, s.head_link);
    EXPECT_EQ(fields->through_seq, 5u);
    EXPECT_EQ(fields->factory_setting, 7u);
    EXPECT_EQ(fields->factory_flags, 9u);
    ASSERT_EQ(fields->subscriptions.size(), 1u);  // the later entry of the same key and channel wins
    EXPECT_EQ(fields->subscriptions.begin()->second, (std::vector<uint8_t>{2}));
  }
  // The entry starts in phase Restore. replayed_through is taken from the snapshot's through_seq,
  // 5, and source_node from the 0x50 passed in.
  const auto entry = target.incoming(x);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->phase, MigrationPhase::Restore);
  EXPECT_EQ(entry->replayed_through, 5u);
  EXPECT_EQ(entry->source_node, 0x50u);
  EXPECT_EQ(target.principal_of(x), 0x60u);
}

// Every case must fail while leaving the registry empty and no incoming entry. So the origin,
// identity, state and bindings checks all end before anything stays registered.
TEST_F(MigrationBookkeeping, RefusalsLeaveTheRegistryUntouched) {
  const EntityKeypair other = daemon_key(0x42);
  DaemonSnapshot corrupt = snapshot_of(key);
  // A lone 0xFF byte does not decode as a subscription ledger, which gives the corrupt-bindings
  // error.
  corrupt.bindings = {0xFF};
  struct Case {
    const char* what;
    DaemonSnapshot snapshot;
    EntityKeypair identity;
    bool refuse_state;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another daemon's snapshot", snapshot_of(other), key, false,
       fmt::format("state operation failed: snapshot origin {:#x} does not match daemon {:#x}", other.origin_hash(), x)},
      {"another identity", snapshot_of(key), other, false,
       fmt::format("state operation failed: restore failed: snapshot entity {} does not match keypair entity {}",
                   key.entity_id().debug(), other.entity_id().debug())},
      {"state refused", snapshot_of(key), key, true, "state operation failed: restore failed: state is from the future"},
      {"corrupt bindings", corrupt, key, false,
       "state operation failed: restore failed: snapshot bindings_bytes failed to decode — tampered or corrupt snapshot"},
  };
  // All cases use one table and the same id x. Anything an earlier case left behind would turn a
  // later case's error into a different one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto process = std::make_unique<StateProcess>();
    process->refuse = c.refuse_state;
    // Factory values 0 and nodes 1 and 2 are arbitrary, since no case gets far enough to record
    // them.
    const auto got = target.register_restored_daemon(x, c.snapshot, c.identity, std::move(process), 0, 0, 1, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_FALSE(target.incoming(x));
  }
}

// The second restore, through 9, is refused as already_migrating and does not overwrite the first
// entry, which keeps 5.
TEST_F(MigrationBookkeeping, ASecondRestoreIsAlreadyMigratingAndAnotherHostIsAlreadyRegistered) {
  ASSERT_TRUE(restore(snapshot_of(key), key));
  const auto again = restore(snapshot_of(key, 9), key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), MigrationError::already_migrating(x));
  EXPECT_EQ(target.incoming(x)->replayed_through, 5u);

  // A daemon already hosted here (not by migration) is not replaced.
  const EntityKeypair local = daemon_key(0x43);
  // other_target shares the registry. Once its entry completes, local is hosted but is not
  // incoming in third, so third's attempt fails at the registry's duplicate check instead of with
  // already_migrating.
  MigrationTargetTable other_target{registry, clock};
  ASSERT_TRUE(other_target.register_restored_daemon(local.origin_hash(), snapshot_of(local), local,
                                                    std::make_unique<StateProcess>(), 0, 0, 1, 2));
  ASSERT_TRUE(other_target.complete_incoming(local.origin_hash()));
  MigrationTargetTable third{registry, clock};
  const auto clash = third.register_restored_daemon(local.origin_hash(), snapshot_of(local), local,
                                                    std::make_unique<StateProcess>(), 0, 0, 1, 2);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(),
            fmt::format("state operation failed: daemon process failed: daemon {:#x} already registered", local.origin_hash()));
  EXPECT_FALSE(third.incoming(local.origin_hash()));
}

TEST_F(MigrationBookkeeping, CompletingMovesTheEntryOnceAndForgettingUnregisters) {
  // A factory registered for x is dropped when the incoming entry completes, as has_factory shows
  // below.
  target.register_factory(x, DaemonFactoryRegistration{[] { return std::make_unique<StateProcess>(); }, key});
  ASSERT_TRUE(restore(snapshot_of(key), key));
  // incoming returns a mutable handle. The 8 written here is what the completed record carries.
  target.incoming(x)->replayed_through = 8;
  // Moving the clock 2 s separates completed_at from the registration time: the check below
  // expects the later now.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(target.complete_incoming(x));
  ASSERT_TRUE(target.complete_incoming(x));  // found in the completed table the second time
  EXPECT_FALSE(target.incoming(x));
  EXPECT_FALSE(target.has_factory(x));
  const auto done = target.completed(x);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->principal, 0x60u);
  EXPECT_EQ(done->replayed_through, 8u);
  EXPECT_EQ(done->completed_at, clock.now());
  EXPECT_EQ(target.principal_of(x), 0x60u);
  EXPECT_TRUE(registry->get(x));  // the daemon stays hosted

  // An id with neither an incoming nor a completed entry gives daemon_not_found.
  EXPECT_EQ(target.complete_incoming(12345).error(), MigrationError::daemon_not_found(12345));

  // With only a completed record for x, forgetting clears the principal but leaves the hosted
  // daemon.
  target.forget_incoming(x);  // no incoming entry: the hosted daemon stays
  EXPECT_TRUE(registry->get(x));
  EXPECT_FALSE(target.principal_of(x));

  const EntityKeypair other = daemon_key(0x44);
  ASSERT_TRUE(target.register_restored_daemon(other.origin_hash(), snapshot_of(other), other,
                                              std::make_unique<StateProcess>(), 0, 0, 1, 2));
  // With an incoming entry present, forgetting unregisters the daemon and drops the entry.
  target.forget_incoming(other.origin_hash());
  EXPECT_FALSE(registry->get(other.origin_hash()));
  EXPECT_FALSE(target.incoming(other.origin_hash()));
}

TEST_F(MigrationBookkeeping, StagingNeedsPhaseSnapshotAndTheRecordsDaemon) {
  // The record is for daemon x, in phase Snapshot, with nothing staged yet.
  MigrationRecord record{x, 1, 2, MigrationPhase::Snapshot, clock.now(), std::nullopt};
  const EntityKeypair other = daemon_key(0x45);
  // A snapshot of another daemon is refused, and the record stays in phase Snapshot.
  const auto wrong = stage_snapshot(record, snapshot_of(other), clock.now());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail,
            fmt::format("snapshot origin {:#x} does not match daemon {:#x}", other.origin_hash(), x));
  EXPECT_EQ(record.phase, MigrationPhase::Snapshot);

  clock.advance(std::chrono::seconds(1));
  // A matching snapshot moves the record to Transfer and stamps phase_started_at with the time
  // passed in.
  ASSERT_TRUE(stage_snapshot(record, snapshot_of(key, 5), clock.now()));
  EXPECT_EQ(record.phase, MigrationPhase::Transfer);
  EXPECT_EQ(record.phase_started_at, clock.now());
  // The record is now in Transfer, so a second staging fails with wrong_phase(Snapshot, Transfer)
  // and the first staged snapshot, through 5, is kept.
  const auto twice = stage_snapshot(record, snapshot_of(key, 6), clock.now());
  EXPECT_EQ(twice.error(), MigrationError::wrong_phase(MigrationPhase::Snapshot, MigrationPhase::Transfer));
  EXPECT_EQ(record.staged_snapshot->through_seq, 5u);

  EXPECT_EQ(snapshot_parse_failed().text(), "state operation failed: failed to parse snapshot bytes");
}

TEST_F(MigrationBookkeeping, TheSourceRetiresItsDaemonOnlyAfterCutover) {
  // The source table shares the registry. The restore below only puts x in the registry, so that
  // its retirement can be seen.
  MigrationSourceTable source{registry};
  // With no outgoing entry for x, finishing the cutover succeeds and changes nothing.
  ASSERT_TRUE(source.finish_source_cutover(x));  // nothing outgoing: nothing to do
  ASSERT_TRUE(restore(snapshot_of(key), key));
  auto entry = std::make_shared<OutgoingMigration>();
  entry->orchestrator = 0x70;
  entry->phase = MigrationPhase::Replay;
  // The table holds the same shared entry, so the phase change made below is what
  // finish_source_cutover reads.
  source.insert(x, entry);
  EXPECT_EQ(source.outgoing_orchestrator(x), 0x70u);
  EXPECT_FALSE(source.outgoing_orchestrator(x + 1));

  // In phase Replay the cutover is refused with wrong_phase(Cutover, Replay), and the daemon stays
  // registered.
  const auto early = source.finish_source_cutover(x);
  EXPECT_EQ(early.error(), MigrationError::wrong_phase(MigrationPhase::Cutover, MigrationPhase::Replay));
  EXPECT_TRUE(registry->get(x));

  entry->phase = MigrationPhase::Cutover;
  // In phase Cutover the daemon is unregistered and the outgoing entry is dropped.
  ASSERT_TRUE(source.finish_source_cutover(x));
  EXPECT_FALSE(registry->get(x));
  EXPECT_FALSE(source.get(x));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
