/*
 * Tests the listeners that react when a revocation store raises ownership floors or resets with an
 * empty floor list. `apply_ownership_retraction` and `check_ownership_floors` remove
 * capability-index bindings of one org and member whose generation is below a floor, and send one
 * event per batch. `watch_pending_calls` fails a node entry's uncompleted pending calls.
 * `watch_ownership` retracts bindings, raises the epoch, clears stale index records and marks
 * capability rows removed. Both act only while the notifying core is still the installed one. A
 * RevocationWatcher's guard turns notifications away after release, and release waits for
 * notifications running on other threads but not for its own. Pending-call tests check that
 * completion happens once, only by the owner, and that callbacks run after the entry mutex is
 * released.
 */
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/org/ownership_floors.hpp"
#include "src/adapter/qel/mesh/org/revocation_listeners.hpp"
#include "tests/mesh/index_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <thread>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using identity::EntityId;
using identity::OrgId;
using identity::OwnerBinding;
using identity::RaisedFloor;
using identity::RevocationCore;
using pelorin::CallOutcome;
using testing::IndexFixture;
using testing::row_key;
using K = PullOutcome::Kind;

// Orgs differ only in their first byte, so org(1) prints as 01 followed by zeros in the retraction
// message.
OrgId org(uint8_t b) {
  OrgId o{};
  o[0] = b;
  return o;
}

// A member sets its first and last bytes.
EntityId member(uint8_t b) {
  std::array<uint8_t, 32> m{};
  m[0] = b;
  m[31] = 0x5a;
  return EntityId(m);
}

// Each inode gives a distinct store key. A core made with another inode stands in as a replacing
// store.
std::shared_ptr<RevocationCore> make_core(uint64_t inode) {
  return std::make_shared<RevocationCore>("/tmp/revocation-state.json", identity::StoreKey::identity(1, inode),
                                          identity::FloorMap{});
}

// Keeps every event in order, so tests can count events per retraction.
struct RecordingHook : behavior::CapabilityEventHook {
  std::vector<behavior::CapabilityEvent> events;
  void on_event(const behavior::CapabilityEvent& e) override { events.push_back(e); }
};

// Gives the member's node one entry per binding.
void index_bindings(behavior::CapabilityIndex& index, const EntityId& m, const std::vector<OwnerBinding>& bindings) {
  // All bindings land on the one node derived from the member, and distinct scopes keep them as
  // separate entries.
  const uint64_t node = identity::derive_node_id(m);
  uint64_t scope = 0;
  for (const auto& b : bindings) {
    behavior::CapabilityEntry e;
    e.scope = scope++;
    e.node_id = node;
    e.version = 1;
    e.owner = b;
    // A failed assertion here returns only from this helper.
    ASSERT_TRUE(index.apply(std::move(e)));
  }
}

size_t bound_entries(const behavior::CapabilityIndex& index) {
  // Counts the entries that still carry an owner binding, reading the table under its shared lock.
  std::shared_lock lock(index.table()->lock);
  size_t n = 0;
  for (const auto& [k, stored] : index.table()->entries) n += stored.entry.owner.has_value();
  return n;
}

TEST(OwnershipRetraction, OnlyBindingsOfTheOrgBelowTheFloorAreRemoved) {
  struct Case {
    const char* name;
    OwnerBinding binding;
    uint64_t removed;
  };
  // With floor 5, generation 4 is removed, while 5 and 9 stay. Another org's binding stays even at
  // generation 0. In each single-binding case, the removed count, the event count and the
  // generation step are all equal.
  const Case cases[] = {
      {"below the floor", {org(1), member(1), 4}, 1},
      {"equal to the floor", {org(1), member(1), 5}, 0},
      {"above the floor", {org(1), member(1), 9}, 0},
      {"another org", {org(2), member(1), 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behavior::CapabilityIndex index;
    auto hook = std::make_shared<RecordingHook>();
    index.set_event_hook(hook);
    index_bindings(index, member(1), {c.binding});
    const uint64_t generation = index.generation();
    EXPECT_EQ(apply_ownership_retraction(index, org(1), member(1), 5), c.removed);
    EXPECT_EQ(bound_entries(index), 1 - c.removed);
    EXPECT_EQ(hook->events.size(), c.removed);
    EXPECT_EQ(index.generation(), generation + c.removed);
  }
}

TEST(OwnershipRetraction, AMemberWithoutEntriesChangesNothing) {
  behavior::CapabilityIndex index;
  auto hook = std::make_shared<RecordingHook>();
  index.set_event_hook(hook);
  index_bindings(index, member(2), {{org(1), member(2), 1}});
  const uint64_t generation = index.generation();
  // Member 1 has no entries, so nothing is removed, no event is sent and the generation does not
  // move.
  EXPECT_EQ(apply_ownership_retraction(index, org(1), member(1), 5), 0u);
  EXPECT_TRUE(hook->events.empty());
  EXPECT_EQ(index.generation(), generation);
}

TEST(OwnershipRetraction, ThreeRemovedBindingsGiveOneEvent) {
  behavior::CapabilityIndex index;
  auto hook = std::make_shared<RecordingHook>();
  index.set_event_hook(hook);
  index_bindings(index, member(1),
                 {{org(1), member(1), 1}, {org(1), member(1), 2}, {org(1), member(1), 3}, {org(1), member(1), 7}});
  const uint64_t generation = index.generation();
  // Generations 1, 2 and 3 fall below floor 7 and are removed; generation 7 stays. The whole batch
  // yields one event and one generation step.
  EXPECT_EQ(apply_ownership_retraction(index, org(1), member(1), 7), 3u);
  ASSERT_EQ(hook->events.size(), 1u);
  const auto& e = hook->events[0];
  EXPECT_EQ(e.code, 5u);
  EXPECT_EQ(e.name, "ownership-retracted");
  EXPECT_EQ(e.subject, fmt::format("node:{:x}", identity::derive_node_id(member(1))));
  // The org is printed as 64 hex digits, followed by the floor and the number of removed entries.
  EXPECT_EQ(e.message, "ownership retracted under org 01" + std::string(62, '0') + " at floor 7 (3 entries)");
  EXPECT_EQ(index.generation(), generation + 1);
  EXPECT_EQ(bound_entries(index), 1u);
}

TEST(OwnershipRetraction, CheckUsesTheFloorMapWhenGiven) {
  behavior::CapabilityIndex index;
  index_bindings(index, member(1), {{org(1), member(1), 2}});
  const OwnerBinding binding{org(1), member(1), 2};
  // With no floor map, nothing is checked and the binding stays.
  check_ownership_floors(index, nullptr, member(1), binding);
  identity::FloorMap floors{{{org(1), member(1)}, 2}};
  // A floor equal to the binding's generation 2 keeps it. Raising the floor to 3 removes it.
  check_ownership_floors(index, &floors, member(1), binding);
  EXPECT_EQ(bound_entries(index), 1u);
  floors[{org(1), member(1)}] = 3;
  check_ownership_floors(index, &floors, member(1), binding);
  EXPECT_EQ(bound_entries(index), 0u);
}

// A pending call with an optional caller binding; `done` marks it completed beforehand.
pelorin::PendingCallKey add_call(NodeEntry& entry, uint64_t id, std::optional<OwnerBinding> binding, bool done = false) {
  // Only the id differs between keys; the caller id's first byte is fixed at 0xc0.
  pelorin::PendingCallKey key{{}, id};
  key.caller_id[0] = 0xc0;
  pelorin::PendingCall call;
  // 77 is the owner that `complete_pending_call` accepts in the completion test; 78 is refused.
  call.owner = 77;
  call.caller_binding = binding;
  if (done) {
    call.completed = pelorin::kCallCompleted;
    call.outcome.kind = CallOutcome::Kind::Data;
  }
  // The call is added under the entry mutex, as the listeners read it under that same mutex.
  std::lock_guard lock(entry.mutex);
  entry.pending.calls.emplace(key, std::move(call));
  return key;
}

CallOutcome::Kind outcome_of(NodeEntry& entry, const pelorin::PendingCallKey& key) {
  std::lock_guard lock(entry.mutex);
  return entry.pending.calls.at(key).outcome.kind;
}

struct PendingFixture {
  NodeRegistry registry;
  std::shared_ptr<NodeEntry> entry = registry.get_or_create(1);
  std::shared_ptr<RevocationCore> core = make_core(10);
  std::unique_ptr<identity::RevocationWatcher> watcher;
  pelorin::PendingCallKey revoked, at_floor, unbound, finished;

  // The listener is registered before the calls are added. revoked has generation 2, at_floor has
  // 3, unbound has no binding, and finished is already completed with Data.
  PendingFixture() {
    entry->installed_store = core;
    watcher = watch_pending_calls(core, entry);
    revoked = add_call(*entry, 1, OwnerBinding{org(1), member(1), 2});
    at_floor = add_call(*entry, 2, OwnerBinding{org(1), member(1), 3});
    unbound = add_call(*entry, 3, std::nullopt);
    finished = add_call(*entry, 4, OwnerBinding{org(1), member(1), 0}, true);
  }
};

TEST(PendingCallListener, FailsOnlyCallsOfRevokedCallers) {
  PendingFixture f;
  // The signal is taken before notifying, so it can be checked after the call is failed.
  auto signal = f.entry->pending.calls.at(f.revoked).signal;
  // Floor 3 fails only the generation 2 call. at_floor (3) and the unbound call stay Empty,
  // finished keeps Data, and the entry's update generation goes from 0 to 1.
  const RaisedFloor floors[] = {{org(1), member(1), 3}};
  f.core->notify_listeners(floors);
  EXPECT_EQ(outcome_of(*f.entry, f.revoked), CallOutcome::Kind::CallerRevoked);
  EXPECT_EQ(signal->get(), CallOutcome::of(CallOutcome::Kind::CallerRevoked));
  EXPECT_EQ(outcome_of(*f.entry, f.at_floor), CallOutcome::Kind::Empty);
  EXPECT_EQ(outcome_of(*f.entry, f.unbound), CallOutcome::Kind::Empty);
  EXPECT_EQ(outcome_of(*f.entry, f.finished), CallOutcome::Kind::Data);
  EXPECT_EQ(f.entry->update_generation, 1u);
}

TEST(PendingCallListener, AResetFailsEveryPendingCall) {
  PendingFixture f;
  // An empty floor list is a reset. It fails every uncompleted call, bound or not, with
  // AuthorityReset.
  f.core->notify_listeners({});
  EXPECT_EQ(outcome_of(*f.entry, f.revoked), CallOutcome::Kind::AuthorityReset);
  EXPECT_EQ(outcome_of(*f.entry, f.at_floor), CallOutcome::Kind::AuthorityReset);
  EXPECT_EQ(outcome_of(*f.entry, f.unbound), CallOutcome::Kind::AuthorityReset);
  EXPECT_EQ(outcome_of(*f.entry, f.finished), CallOutcome::Kind::Data);
}

TEST(PendingCallListener, IgnoresAReplacedStoreAndARemovedEntry) {
  PendingFixture f;
  // Once the entry installs another core, the listener ignores the old core's notifications and
  // leaves update_generation at 0.
  f.entry->installed_store = make_core(11);
  f.core->notify_listeners({});
  EXPECT_EQ(outcome_of(*f.entry, f.unbound), CallOutcome::Kind::Empty);
  EXPECT_EQ(f.entry->update_generation, 0u);

  // The listener holds no reference: once the registry and every holder let go, it does nothing.
  std::weak_ptr<NodeEntry> weak = f.entry;
  f.registry.remove(1);
  f.entry.reset();
  EXPECT_TRUE(weak.expired());
  // This notification reaches a listener whose entry is gone, and it must not touch it.
  f.core->notify_listeners({});
}

TEST(PendingCallTable, CompletionIsOnceAndOnlyByTheOwner) {
  NodeEntry entry(1);
  const auto key = add_call(entry, 1, std::nullopt);
  pelorin::CallCompletions completions;
  // `complete_pending_call` is called with the entry mutex held, and callbacks are queued into
  // `completions` instead of running.
  std::unique_lock lock(entry.mutex);
  auto& table = entry.pending;
  // The wrong owner, 78, is refused and the call stays uncompleted. Owner 77 succeeds once; a
  // second completion and the unknown key 99 both fail.
  EXPECT_FALSE(
      pelorin::complete_pending_call(table, key, 78, CallOutcome::of(CallOutcome::Kind::PeerReset), completions));
  EXPECT_EQ(table.calls.at(key).completed, 0);
  EXPECT_TRUE(
      pelorin::complete_pending_call(table, key, 77, CallOutcome::of(CallOutcome::Kind::PeerReset), completions));
  EXPECT_FALSE(
      pelorin::complete_pending_call(table, key, 77, CallOutcome::of(CallOutcome::Kind::Abandoned), completions));
  EXPECT_FALSE(pelorin::complete_pending_call(table, {{}, 99}, 77, CallOutcome::of(CallOutcome::Kind::Abandoned),
                                              completions));
  const auto signal = table.calls.at(key).signal;
  // Queued completions run only after the mutex is released. The signal then carries the first
  // outcome, PeerReset.
  lock.unlock();
  completions.run();
  EXPECT_EQ(signal->get(), CallOutcome::of(CallOutcome::Kind::PeerReset));
}

TEST(PendingCallTable, FailAllCompletesOnlyPendingCalls) {
  NodeEntry entry(1);
  const auto a = add_call(entry, 1, std::nullopt);
  const auto b = add_call(entry, 2, std::nullopt, true);
  int callbacks = 0;
  entry.pending.calls.at(a).on_complete = [&](const CallOutcome& o) {
    EXPECT_EQ(o.kind, CallOutcome::Kind::Abandoned);
    ++callbacks;
  };
  // The return value counts the calls completed: only `a`, whose callback sees Abandoned. `b` was
  // already done and keeps Data.
  EXPECT_EQ(fail_all_pending_calls(entry, CallOutcome::of(CallOutcome::Kind::Abandoned)), 1u);
  EXPECT_EQ(outcome_of(entry, a), CallOutcome::Kind::Abandoned);
  EXPECT_EQ(outcome_of(entry, b), CallOutcome::Kind::Data);
  EXPECT_EQ(callbacks, 1);
}

// Each way a call is completed runs its callback only after the registry entry's mutex is released,
// so the callback may take it (and complete further calls) itself.
TEST(PendingCallTable, EveryCompleterRunsCallbacksAfterReleasingTheEntry) {
  struct Completer {
    const char* name;
    std::function<void(PendingFixture&)> complete;
  };
  // Three paths can complete calls: failing all, a revocation reset, and a watch event published
  // to instance 1.
  const Completer completers[] = {
      {"fail all",
       [](PendingFixture& f) { fail_all_pending_calls(*f.entry, CallOutcome::of(CallOutcome::Kind::Abandoned)); }},
      {"revocation reset", [](PendingFixture& f) { f.core->notify_listeners({}); }},
      {"watch event", [](PendingFixture& f) { publish_watch_event(f.registry, 1, pelorin::WatchEvent{}); }},
  };
  for (const auto& c : completers) {
    SCOPED_TRACE(c.name);
    PendingFixture f;
    int ran = 0;
    {
      std::lock_guard lock(f.entry->mutex);
      // The callback is installed under the entry mutex because the fixture's listener is already
      // active.
      f.entry->pending.calls.at(f.unbound).on_complete = [&](const CallOutcome&) {
        ++ran;
        // If the entry mutex were still held, try_lock would fail. A failed assertion returns only
        // from the callback.
        ASSERT_TRUE(f.entry->mutex.try_lock()) << "completed under the entry's mutex";
        f.entry->mutex.unlock();
        EXPECT_EQ(fail_all_pending_calls(*f.entry, CallOutcome::of(CallOutcome::Kind::Abandoned)), 0u)
            << "the other calls were completed together";
      };
    }
    c.complete(f);
    EXPECT_EQ(ran, 1);
  }
}

TEST(NodeRegistry, RacingCreatorsGetOneEntry) {
  NodeRegistry registry;
  std::shared_ptr<NodeEntry> seen[8];
  std::vector<std::thread> threads;
  // Eight threads race to create instance 42. All must receive the same entry, and its fields
  // start at zero or null.
  for (auto& s : seen) threads.emplace_back([&] { s = registry.get_or_create(42); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(registry.get(42), seen[0]);
  EXPECT_EQ(seen[0]->instance, 42u);
  EXPECT_EQ(seen[0]->update_generation, 0u);
  EXPECT_EQ(seen[0]->installed_store, nullptr);
  // `remove` returns the entry it held. After that, `get` finds nothing and `get_or_create` makes
  // a new entry.
  EXPECT_EQ(registry.remove(42), seen[0]);
  EXPECT_EQ(registry.get(42), nullptr);
  EXPECT_NE(registry.get_or_create(42), seen[0]);
}

struct OwnershipFixture : IndexFixture {
  std::shared_ptr<RevocationCore> core = make_core(20);
  // The targets share the fixture's index, so `watch_ownership` clears records in the index that
  // `evaluate_row_at` pulls into.
  OwnershipTargets targets{std::make_shared<InstalledStoreSlot>(), std::make_shared<behavior::CapabilityIndex>(),
                           std::make_shared<RevocationEpoch>(), index, std::make_shared<OrgCapabilityRows>()};
  std::unique_ptr<identity::RevocationWatcher> watcher;
  RowKey doomed = row_key(3, 1), kept = row_key(3, 2);

  // Installs `core`, sets the epoch to 4, and adds two rows of org 1 and member 1: `doomed` at
  // generation 2 and `kept` at generation 3.
  OwnershipFixture() {
    targets.installed->store(core);
    {
      std::lock_guard lock(targets.epoch->mutex);
      targets.epoch->set_locked(4, false);
    }
    std::lock_guard lock(targets.rows->mutex);
    targets.rows->put_locked(doomed, row(2));
    targets.rows->put_locked(kept, row(3));
  }
  // Only org, member and generation are set; every other field keeps its default.
  static CapabilityRow row(uint32_t generation) {
    CapabilityRow r;
    r.org = org(1);
    r.member = member(1).bytes();
    r.generation = generation;
    return r;
  }
  // Registration is separate so a test can prepare state first, or install another store before
  // notifying.
  void watch() { watcher = watch_ownership(core, targets); }
  bool removed(const RowKey& k) {
    std::lock_guard lock(targets.rows->mutex);
    return targets.rows->rows.at(k).removed;
  }
  // A row of the record index evaluated at `epoch`.
  void evaluate_row_at(uint64_t epoch) {
    index->put_row(row_key(1, 1));
    index->set_owner(1);
    // The fixture store reports this epoch when the row is pulled.
    store->identity.epoch = epoch;
    ASSERT_EQ(index->pull(1, PullRequest::full()).kind, K::NothingPending);
  }
  bool evaluated() { return index->row(row_key(1, 1))->evaluated.load() != nullptr; }
};

TEST(OwnershipListener, RetractsRaisesTheEpochAndDropsRowsBelowTheFloor) {
  OwnershipFixture f;
  // Floor 3 for org 1 and member 1 retracts the generation 2 binding and raises the epoch from 4
  // to 5. The record evaluated at epoch 4 is cleared and queued again, and `doomed` (generation 2)
  // is marked removed.
  index_bindings(*f.targets.capability_index, member(1), {{org(1), member(1), 2}});
  f.evaluate_row_at(4);
  f.watch();
  const RaisedFloor floors[] = {{org(1), member(1), 3}};
  f.core->notify_listeners(floors);

  EXPECT_EQ(bound_entries(*f.targets.capability_index), 0u);
  EXPECT_EQ(f.targets.epoch->counter(), 5u);
  EXPECT_FALSE(f.evaluated());  // evaluated at epoch 4, before the new epoch 5
  EXPECT_EQ(f.index->pending_count(), 1u);
  EXPECT_TRUE(f.removed(f.doomed));
  EXPECT_FALSE(f.removed(f.kept));  // generation equal to the floor stays
  std::lock_guard lock(f.targets.rows->mutex);
  // The change to the rows is published: the published value matches their generation.
  EXPECT_EQ(f.targets.rows->published(), f.targets.rows->generation);
}

TEST(OwnershipListener, AnExhaustedEpochClearsTheIndexOnceThenLeavesItAlone) {
  OwnershipFixture f;
  {
    std::lock_guard lock(f.targets.epoch->mutex);
    // With the epoch already at the top it cannot rise, and the first notification marks it
    // exhausted. That clears the evaluated record without queuing it again.
    f.targets.epoch->set_locked(UINT64_MAX, false);
  }
  f.evaluate_row_at(UINT64_MAX);
  f.watch();
  f.core->notify_listeners({});
  EXPECT_TRUE(f.targets.epoch->exhausted());
  EXPECT_FALSE(f.evaluated());
  EXPECT_EQ(f.index->pending_count(), 0u);

  // After the row is evaluated again, a second notification leaves the record and the counter at
  // UINT64_MAX.
  f.evaluate_row_at(UINT64_MAX);
  f.core->notify_listeners({});
  EXPECT_TRUE(f.evaluated());
  EXPECT_EQ(f.targets.epoch->counter(), UINT64_MAX);
}

TEST(OwnershipListener, IgnoresANotificationFromAReplacedStore) {
  OwnershipFixture f;
  f.watch();
  // After another core is installed, floors raised by the old core move neither the epoch nor the
  // rows.
  f.targets.installed->store(make_core(21));
  const RaisedFloor floors[] = {{org(1), member(1), 9}};
  f.core->notify_listeners(floors);
  EXPECT_EQ(f.targets.epoch->counter(), 4u);
  EXPECT_FALSE(f.removed(f.doomed));
}

TEST(RevocationWatcher, ANotificationAfterReleaseHasNoEffect) {
  OwnershipFixture f;
  f.watch();
  // A notification already taken from the store's list when the watcher was released.
  auto guard = f.watcher->guard();
  // This listener shares the watcher's guard, standing for a notification already under way when
  // release happens.
  OwnershipListener late(guard, f.targets, f.core);
  f.watcher->release();
  EXPECT_TRUE(guard->closed());
  const RaisedFloor floors[] = {{org(1), member(1), 9}};
  // The guard is closed, so this direct call is turned away.
  late.on_floors_raised(floors);
  f.core->notify_listeners(floors);  // unregistered: nobody hears it
  EXPECT_EQ(f.targets.epoch->counter(), 4u);
  EXPECT_FALSE(f.removed(f.doomed));
}

// A listener that runs a callback inside its guarded notification.
struct CallbackListener : identity::RevocationListener {
  std::shared_ptr<identity::RevocationListenerGuard> guard;
  std::function<void()> body;
  std::atomic<int> runs{0};
  void on_floors_raised(std::span<const RaisedFloor>) override {
    // The scope admits the call only while the guard is open; runs counts only admitted calls.
    identity::GuardScope scope(*guard);
    if (!scope.admitted()) return;
    ++runs;
    body();
  }
};

TEST(RevocationWatcher, ReleaseFromInsideItsOwnNotificationReturnsAtOnce) {
  auto core = make_core(30);
  auto listener = std::make_shared<CallbackListener>();
  listener->guard = std::make_shared<identity::RevocationListenerGuard>();
  auto watcher = identity::watch_revocations(core, listener->guard, listener);
  // Releasing from inside the body must not wait for the notification it is running in. It still
  // closes the guard and leaves nothing in flight, so the second notification never runs the body.
  listener->body = [&] { watcher->release(); };
  core->notify_listeners({});  // would deadlock if the release waited for itself
  EXPECT_EQ(listener->runs.load(), 1);
  EXPECT_TRUE(listener->guard->closed());
  EXPECT_EQ(listener->guard->in_flight(), 0u);
  core->notify_listeners({});
  EXPECT_EQ(listener->runs.load(), 1);
}

TEST(RevocationWatcher, ReleaseWaitsForANotificationRunningElsewhere) {
  auto core = make_core(31);
  auto listener = std::make_shared<CallbackListener>();
  listener->guard = std::make_shared<identity::RevocationListenerGuard>();
  auto watcher = identity::watch_revocations(core, listener->guard, listener);
  std::atomic<bool> inside{false}, let_go{false}, released{false};
  // The body spins until let_go, keeping one notification in flight on the notifier thread.
  listener->body = [&] {
    inside = true;
    while (!let_go) std::this_thread::yield();
  };
  std::thread notifier([&] { core->notify_listeners({}); });
  ASSERT_TRUE(qel::test::wait_until([&] { return inside.load(); }));
  std::thread releaser([&] {
    watcher->release();
    released = true;
  });
  // Release closes the guard at once but does not return while the spinning notification is still
  // in flight. It returns only after let_go lets that notification finish.
  ASSERT_TRUE(qel::test::wait_until([&] { return listener->guard->closed(); }));
  EXPECT_FALSE(released.load());
  let_go = true;
  notifier.join();
  releaser.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace qel::mesh
