// The daemon registry: registration and unregistration with their events and errors, identities
// handed out only for the host still registered, an unregister that never waits for a busy host,
// release hooks of lifecycle records, and the texts of daemon errors and supervisor states.
#include "src/adapter/qel/grivix/daemon_registry.hpp"

#include "src/adapter/qel/grivix/daemon_lifecycle_record.hpp"
#include "src/adapter/qel/grivix/lifecycle_state_text.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;

// Only the name varies. Snapshot returns an empty optional and restore always succeeds, so tests
// observe registry behaviour alone.
struct NamedProcess final : DaemonProcess {
  explicit NamedProcess(std::string n) : daemon_name(std::move(n)) {}
  std::string name() const override { return daemon_name; }
  Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override { return std::optional<wire::SharedBytes>{}; }
  Status<DaemonError> restore(wire::SharedBytes) override { return Unit{}; }
  std::string daemon_name;
};

// Hosts built from the same key share an origin hash, which is the value the tests pass to
// register checks, unregister, get and identity.
std::shared_ptr<DaemonHost> host_of(const EntityKeypair& key, std::string name) {
  return std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<NamedProcess>(std::move(name)), {}, {key.origin_hash(), 0, 0, 0}, 0});
}

struct RecordingObserver final : DaemonLifecycleObserver {
  void on_event(DaemonLifecycleEvent e) override {
    // The mutex guards events against delivery from another thread. seen() returns a copy taken
    // under the lock, so a test reads a stable list.
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<DaemonLifecycleEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<DaemonLifecycleEvent> events;
};

struct DaemonRegistryTest : ::testing::Test {
  ManualClock clock;
  DaemonRegistry registry{clock};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x21));

  // The observer is attached before any test body runs, so each test's first register_host is
  // recorded as Started.
  DaemonRegistryTest() { registry.set_observer(observer); }
};

TEST_F(DaemonRegistryTest, TheObserverSeesStartedAndStopped) {
  ASSERT_TRUE(registry.register_host(host_of(key, "ledger")));
  // Started is stamped with the clock at registration. Advancing three seconds before unregister
  // makes Stopped's stamp differ, which shows each event reads the clock at its own call.
  const MonoTime started = clock.now();
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(registry.unregister(key.origin_hash()));

  const auto seen = observer->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (DaemonLifecycleEvent{DaemonEventKind::Started, key.origin_hash(), started, "ledger", {}, {}, 0}));
  EXPECT_EQ(seen[1], (DaemonLifecycleEvent{DaemonEventKind::Stopped, key.origin_hash(), clock.now(), "ledger", {}, {}, 0}));
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(DaemonRegistryTest, UnregisteringTwiceFindsNothingTheSecondTime) {
  ASSERT_TRUE(registry.register_host(host_of(key, "ledger")));
  ASSERT_TRUE(registry.unregister(key.origin_hash()));
  const auto again = registry.unregister(key.origin_hash());
  ASSERT_FALSE(again);
  // The second call reports not_found with the hex-formatted origin and emits no further event.
  EXPECT_EQ(again.error(), DaemonError::not_found(key.origin_hash()));
  EXPECT_EQ(again.error().text(), fmt::format("daemon not found: 0x{:x}", key.origin_hash()));
  EXPECT_EQ(observer->seen().size(), 2u);  // no second Stopped
  EXPECT_FALSE(registry.get(key.origin_hash()));
  EXPECT_FALSE(registry.identity(key.origin_hash()));
}

TEST_F(DaemonRegistryTest, AnOriginIsRegisteredOnce) {
  const auto first = host_of(key, "first");
  ASSERT_TRUE(registry.register_host(first));
  // A second host under the same origin is refused as process_failed. The first host stays
  // registered, and only its Started was observed.
  const auto second = registry.register_host(host_of(key, "second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            fmt::format("daemon process failed: daemon 0x{:x} already registered", key.origin_hash()));
  EXPECT_EQ(registry.get(key.origin_hash()), first);
  EXPECT_EQ(observer->seen().size(), 1u);
}

TEST_F(DaemonRegistryTest, UnregisterDoesNotWaitForABusyHost) {
  const auto host = host_of(key, "busy");
  ASSERT_TRUE(registry.register_host(host));
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    // The holder keeps the host's lock until release is set, and unregister runs in between on the
    // test thread. If unregister waited for that lock, the test would hang.
    const auto guard = host->lock();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const auto r = registry.unregister(key.origin_hash());
  release.set_value();
  holder.join();

  ASSERT_TRUE(r);
  const auto seen = observer->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, DaemonEventKind::Stopped);
  // With the host locked elsewhere, Stopped still arrives but with an empty name, unlike the
  // uncontended case where it carries the daemon name.
  EXPECT_EQ(seen[1].name, "");
}

TEST_F(DaemonRegistryTest, IdentityOfTheRegisteredHostOnly) {
  const auto full = host_of(key, "full");
  ASSERT_TRUE(registry.register_host(full));
  const auto id = registry.identity(key.origin_hash());
  ASSERT_TRUE(id);
  // A host built from a signing key yields a Full identity whose keypair, node id and origin match
  // the key.
  EXPECT_EQ(id->kind, DaemonIdentity::Kind::Full);
  EXPECT_EQ(id->origin_hash, key.origin_hash());
  EXPECT_EQ(id->node_id, key.node_id());
  EXPECT_EQ(id->keypair.entity_id(), key.entity_id());

  // The origin swapped to another host between the two lookups: nothing for the old one.
  ASSERT_TRUE(registry.unregister(key.origin_hash()));
  // Built from only the public key of the same entity, so the origin hash and node id stay the
  // same while the identity becomes PublicOnly.
  const auto public_only = EntityKeypair::from_public_key(key.entity_id());
  ASSERT_TRUE(registry.register_host(host_of(public_only, "public")));
  // The origin now has a host, but not the one passed in, so identity_if_current returns nothing
  // for the stale host pointer.
  EXPECT_FALSE(registry.identity_if_current(key.origin_hash(), full));
  const auto now = registry.identity(key.origin_hash());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->kind, DaemonIdentity::Kind::PublicOnly);
  EXPECT_EQ(now->origin_hash, key.origin_hash());
  EXPECT_EQ(now->node_id, key.node_id());
  // An adjacent origin that was never registered has no identity.
  EXPECT_FALSE(registry.identity(key.origin_hash() + 1));
}

// Without an observer, registration and unregistration still succeed. After a swap, each event
// goes only to the observer set at that moment: first sees Started, second sees Stopped.
TEST(DaemonRegistry, WorksWithoutAnObserverAndSwapsObservers) {
  ManualClock clock;
  DaemonRegistry registry(clock);
  const auto key = EntityKeypair::from_signing_key(testing::key_of(0x22));
  ASSERT_TRUE(registry.register_host(host_of(key, "quiet")));
  ASSERT_TRUE(registry.unregister(key.origin_hash()));

  auto first = std::make_shared<RecordingObserver>();
  auto second = std::make_shared<RecordingObserver>();
  registry.set_observer(first);
  ASSERT_TRUE(registry.register_host(host_of(key, "loud")));
  registry.set_observer(second);
  ASSERT_TRUE(registry.unregister(key.origin_hash()));
  EXPECT_EQ(first->seen().size(), 1u);
  ASSERT_EQ(second->seen().size(), 1u);
  EXPECT_EQ(second->seen()[0].kind, DaemonEventKind::Stopped);
}

struct HookState {
  // The flags are atomic because release and destruction may run on a runtime worker while the
  // test thread reads them.
  std::atomic<bool> released{false};
  std::atomic<bool> dropped{false};
  std::promise<void> done;
};

struct RecordingHook final : ReleaseHook {
  explicit RecordingHook(std::shared_ptr<HookState> s) : state(std::move(s)) {}
  ~RecordingHook() override {
    state->dropped = true;
    // done is set only when destruction follows a release, so a ready future proves the hook ran
    // and was then dropped.
    if (state->released) state->done.set_value();
  }
  asio::awaitable<void> release() override {
    state->released = true;
    co_return;
  }
  std::shared_ptr<HookState> state;
};

// The record is created and dropped on a plain thread outside any runtime. The hook is destroyed
// without release running, and a null hook added under id 2 does not stop the drop.
TEST(DaemonLifecycleRecord, OutsideAnyRuntimeHooksAreDroppedUnrun) {
  auto state = std::make_shared<HookState>();
  std::thread([&] {
    auto record = std::make_shared<DaemonLifecycleRecord>();
    record->add(1, std::make_unique<RecordingHook>(state));
    record->add(2, nullptr);
    record.reset();
  }).join();
  EXPECT_TRUE(state->dropped);
  EXPECT_FALSE(state->released);
}

TEST(DaemonLifecycleRecord, OnARuntimeTheLastReleaseRunsEachHook) {
  runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
  auto state = std::make_shared<HookState>();
  auto finished = state->done.get_future();
  auto record = std::make_shared<DaemonLifecycleRecord>();
  record->add(1, std::make_unique<RecordingHook>(state));
  auto copy = record;
  record.reset();
  // Dropping one of two references leaves the hook untouched. Only the last reference triggers the
  // release.
  EXPECT_FALSE(state->dropped);  // another reference remains
  copy.reset();
  // The release runs asynchronously on the runtime, so the test waits up to ten seconds on done
  // instead of checking right after the reset.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(state->released);
  EXPECT_TRUE(state->dropped);
}

// Text quotes the detail as given, while debug escapes inner quotes with backslashes. Origins
// print in hex in text and in decimal in debug, for example 0xff becomes 255 and 0x10 becomes 16.
TEST(DaemonErrorText, DisplayAndDebugForms) {
  struct Case {
    DaemonError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {DaemonError::process_failed("boom"), "daemon process failed: boom", "ProcessFailed(\"boom\")"},
      {DaemonError::snapshot_failed("disk"), "snapshot failed: disk", "SnapshotFailed(\"disk\")"},
      {DaemonError::restore_failed("a \"b\""), "restore failed: a \"b\"", "RestoreFailed(\"a \\\"b\\\"\")"},
      {DaemonError::not_found(0xff), "daemon not found: 0xff", "NotFound(255)"},
      {DaemonError::stale(0x10), "daemon 0x10 was swapped or unregistered concurrently; mutation did not land",
       "Stale(16)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DaemonLifecycleStateText, DebugForms) {
  const MonoTime at{std::chrono::milliseconds(1500)};
  // A MonoTime of 1500 ms prints as until_ms: 1500.
  EXPECT_EQ(lifecycle_state_debug(DaemonLifecycleState{DaemonLifecycleState::Idle{}}), "Idle");
  EXPECT_EQ(lifecycle_state_debug(DaemonLifecycleState{DaemonLifecycleState::BackingOff{at}}),
            "BackingOff { until_ms: 1500 }");
  EXPECT_EQ(lifecycle_state_debug(DaemonLifecycleState{DaemonLifecycleState::CrashLooping{at}}),
            "CrashLooping { until_ms: 1500 }");
  // The second argument selects a multi-line form with four-space indent and a trailing comma for
  // states with fields. Idle prints the same either way.
  EXPECT_EQ(lifecycle_state_debug(DaemonLifecycleState{DaemonLifecycleState::CrashLooping{at}}, true),
            "CrashLooping {\n    until_ms: 1500,\n}");
  EXPECT_EQ(lifecycle_state_debug(DaemonLifecycleState{DaemonLifecycleState::Idle{}}, true), "Idle");
}

}  // namespace
}  // namespace qel::grivix
