/*
 * Exercises the Redex handle that opens named event files. It covers the order in which an invalid
 * open is refused, and that a refused open registers nothing and creates no files. It checks that
 * reopening a name returns the same file and compares only the replication config, that concurrent
 * opens share one file and one replication channel, and which settings the opened file and its
 * replication runtime take on. A fixture supplies a one-node mesh, a replication service on that
 * node and a temporary directory, and runs each open to completion on the kit's runtime.
 */
#include "src/adapter/qel/redex/redex.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

// Passed to every Redex here. The guard is later filled with this value paired with a channel
// name.
constexpr uint64_t kOrigin = 0x5151;

ReplicationConfig pinned_to(std::vector<uint64_t> ids) {
  ReplicationConfig c;
  c.placement = PlacementStrategy::pinned_to(std::move(ids));
  return c;
}

struct RedexHandle : ::testing::Test {
  test::MeshKit kit{1};
  std::shared_ptr<ReplicationService> service = std::make_shared<ReplicationService>(kit.node_ptr(0), nullptr);
  test::TempDir dir;

  // Blocks on the kit runtime until the open_file coroutine returns, so each test reads the result
  // synchronously.
  Result<std::shared_ptr<RedexFile>, RedexError> open(Redex& redex, std::string_view name, RedexFileConfig config) {
    return kit.rt().block_on([&]() -> asio::awaitable<Result<std::shared_ptr<RedexFile>, RedexError>> {
      co_return redex.open_file(test::channel_name(name), std::move(config));
    }());
  }
  RedexFileConfig replicated(ReplicationConfig r = {}) {
    // A default config is unpinned, so it becomes pinned to the local node and peer 7; an
    // explicitly pinned placement is kept.
    if (r.placement.kind == PlacementStrategy::Kind::Unpinned) r = pinned_to({kit.id(0), 7});
    RedexFileConfig c;
    c.replication = r;
    return c;
  }
};

TEST_F(RedexHandle, FailuresComeInTheirOrderAndRegisterNothing) {
  auto guard = std::make_shared<channel::ChannelGuard>();
  // Everything fails at once here: the guard, factor 0, and persistent with no base directory.
  // Each later case removes the earlier causes, so the expected texts fix the check order as
  // guard, replication config, wiring, then persistent directory.
  RedexFileConfig everything_wrong = replicated();
  everything_wrong.replication->factor = 0;
  everything_wrong.persistent = true;
  struct Case {
    const char* what;
    bool guarded;
    bool wired;
    RedexFileConfig config;
    std::string text;
  };
  RedexFileConfig factor0 = everything_wrong;
  RedexFileConfig unwired = replicated();
  unwired.persistent = true;
  RedexFileConfig no_dir;
  no_dir.persistent = true;
  const Case cases[] = {
      {"a guard without the pair", true, true, everything_wrong, "unauthorized"},
      {"factor 0", false, true, factor0,
       "channel error: replication config invalid: replication factor 0 below minimum 1"},
      {"replication without wiring", false, false, unwired,
       "channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)"},
      {"persistent without a base directory", false, true, no_dir,
       "channel error: config.persistent=true requires Redex::with_persistent_dir(...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Redex redex(kOrigin, c.guarded ? guard : nullptr);
    if (c.wired) redex.enable_replication(service);
    const auto r = open(redex, "events/opened", c.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    // A refused open leaves the file table empty.
    EXPECT_EQ(redex.open_files(), 0u);
  }
  // No refused open touched the disk, whatever its config asked for.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Once the origin and channel name are paired in the guard, the same name opens.
  guard->insert(kOrigin, test::channel_name("events/opened"));
  Redex allowed(kOrigin, guard);
  EXPECT_TRUE(open(allowed, "events/opened", {}).ok());
}

TEST_F(RedexHandle, WiringLostMidOpenLeavesNothingRegistered) {
  Redex redex(kOrigin);
  redex.enable_replication(service);
  // The hook runs after the precheck has seen the wiring and before the spawn, so removing the
  // wiring here makes the spawn find none.
  redex.set_before_wiring_for_testing([&] { redex.disable_replication(); });
  const auto lost = open(redex, "events/lost", replicated());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text(), "channel error: replication wiring removed between precheck and spawn");
  EXPECT_EQ(redex.open_files(), 0u);

  // With the hook cleared and the wiring restored, the same name opens and its replication channel
  // appears in the service.
  redex.set_before_wiring_for_testing({});
  redex.enable_replication(service);
  EXPECT_TRUE(open(redex, "events/lost", replicated()).ok());
  EXPECT_NE(service->channel(wire::channel_id_for("events/lost")), nullptr);
}

TEST_F(RedexHandle, ReopenReturnsTheSameFileAndChecksOnlyReplication) {
  Redex redex(kOrigin);
  redex.enable_replication(service);
  redex.with_persistent_dir(dir.path());
  const auto first = open(redex, "events/plain", {});
  ASSERT_TRUE(first.ok());
  RedexFileConfig other;
  other.fsync = FsyncPolicy::every_n(3);
  other.retention_max_events = 1;
  other.persistent = true;
  const auto again = open(redex, "events/plain", other);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());
  // The base directory is set, yet reopening with persistent=true created nothing. The first file
  // is returned, and only its replication config is compared.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the persistent setting was ignored

  // Three-node pinned placement. The cases below reopen it with no config and with the same nodes
  // in another order, and reopen the plain file with this config.
  const ReplicationConfig original = pinned_to({kit.id(0), 7, 9});
  ASSERT_TRUE(open(redex, "events/replicated", replicated(original)).ok());
  struct Case {
    const char* what;
    std::string_view name;
    RedexFileConfig config;
    std::string text;
  };
  const Case cases[] = {
      {"omitted", "events/replicated", {},
       "channel error: reopen of 'events/replicated' omitted the replication config; the original opened with "
       "replication"},
      {"pinned order", "events/replicated", replicated(pinned_to({7, kit.id(0), 9})),
       "channel error: reopen of 'events/replicated' supplied a replication config different from the original"},
      {"specified", "events/plain", replicated(original),
       "channel error: reopen of 'events/plain' specified a replication config; the original opened without "
       "replication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = open(redex, c.name, c.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The identical config still reopens after the refused attempts.
  EXPECT_TRUE(open(redex, "events/replicated", replicated(original)).ok());
}

TEST_F(RedexHandle, ConcurrentOpensShareOneFileAndOneRuntime) {
  Redex redex(kOrigin);
  redex.enable_replication(service);
  std::vector<std::shared_ptr<RedexFile>> got(8);
  std::vector<std::shared_ptr<ReplicationChannel>> channels(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    // Each thread counts itself in and spins until all eight are ready, so the opens race as
    // closely as the scheduler allows.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      auto r = open(redex, "events/shared", replicated());
      if (r.ok()) got[i] = *r;
      channels[i] = service->channel(wire::channel_id_for("events/shared"));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(channels[i], channels[0]);
  }
  // Eight racing opens leave exactly one registered file.
  EXPECT_EQ(redex.open_files(), 1u);
}

TEST_F(RedexHandle, SettingsTheOpenedFileAndRuntimeTakeOn) {
  Redex redex(kOrigin);
  redex.enable_replication(service);
  ReplicationConfig half = pinned_to({kit.id(0), 7});
  // With half the budget the bucket capacity is 0.5 × 125,000,000 = 62,500,000, the figure
  // TokenBucket::create gives for 0.5.
  half.replication_budget_fraction = 0.5f;
  ASSERT_TRUE(open(redex, "events/half", replicated(half)).ok());
  EXPECT_DOUBLE_EQ(service->channel(wire::channel_id_for("events/half"))->runtime()->bucket().capacity, 62'500'000);

  RedexFileConfig big;
  // A 1 GiB hint is capped, so the file reports 64 MiB of heap capacity.
  big.heap_capacity_hint = 1ull << 30;
  const auto file = open(redex, "events/big", big);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->heap_capacity(), 64u << 20);
  RedexFileConfig none;
  // Without a hint the heap capacity is 0.
  EXPECT_EQ((*open(redex, "events/none", none))->heap_capacity(), 0u);

  // Counters per channel name: past 1,024 names the rest share "__overflow__".
  for (int i = 0; i < 1024; ++i) service->stats_for("n" + std::to_string(i));
  // The 1,024 names above fill the table, so both extra names land on the shared overflow counters
  // and compare equal, while n1 keeps its own. That makes 1,024 names plus the overflow entry,
  // 1,025 in all.
  const auto a = service->stats_for("extra-a");
  const auto b = service->stats_for("extra-b");
  EXPECT_EQ(a, b);
  EXPECT_NE(service->stats_for("n1"), a);
  EXPECT_EQ(service->stats_names(), 1025u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
