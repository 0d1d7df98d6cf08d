#pragma once
// A node's tables with its own peer-down hook and teardown, driven as its maintenance tick drives
// them: sessions installed as an install notes them, heartbeats, announcements (a node's own binds
// its key), and liveness intervals each ending with the sweep and the teardown.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>

namespace qel::mesh::test {

// Whether the share of `index`'s shared room of what `peer` brought is in the departed pool
// (nothing: it holds none).
inline std::optional<bool> share_departed(const behavior::CapabilityIndex& index, uint64_t peer) {
  const behavior::CapabilityEntryTable& table = *index.table();
  std::shared_lock lock(table.lock);
  const auto share = table.room.shared.shares.find(peer);
  if (share == table.room.shared.shares.end()) return std::nullopt;
  return share->second.departed;
}

class UpkeepNodeTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSelf = 1;
  static constexpr uint64_t kInstance = 11;
  static constexpr Nanos kRemoveAfter = std::chrono::seconds(900);
  static constexpr Nanos kInterval = std::chrono::seconds(30);

  UpkeepNodeTest() { registry.get_or_create(kInstance); }

  // The node's tables with its own peer-down hook, the capability index bounded at `bound`.
  void build(uint64_t bound = behavior::kCapabilityIndexMaxEntries) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    config.capability_index_max_entries = bound;
    t = NodeTables::create(config, kSelf, clock, PeerHookCell::forwarder(cell)).value();
    cell->install(make_peer_event_hook(peer_event_hook_state(*t)));
    ctx = TeardownContext::of(*t, kInstance, &registry);
  }

  // A session with `n`, noted by the peer table as an install notes it.
  std::shared_ptr<wire::PeerSession> install(uint64_t n, uint64_t sid) {
    const PeerAddr addr = v4(static_cast<uint8_t>(n), static_cast<uint16_t>(1000 + (n & 0xfff)));
    auto s = qel::test::MeshKit::install_session(*t, n, addr, qel::test::make_session_pair(sid).a);
    t->liveness.peers->note_session(n, addr, sid);
    return s;
  }
  // A heartbeat of `n` on its session, and an authenticated receipt.
  void heard(uint64_t n) {
    const std::optional<SessionTableEntry> e = t->sessions.table->get(n);
    ASSERT_TRUE(e);
    rt.rt.block_on([&]() -> asio::awaitable<void> {  // a revival runs the peer-up hook
      t->liveness.peers->touch(n, e->route.addr, e->session->session_id());
      co_return;
    }());
    e->session->stamp_receive(unix_nanos(clock.wall()));
  }
  std::optional<bool> departed(uint64_t peer) const { return share_departed(*t->capabilities.index, peer); }
  // `n`'s own signed announcement on its session (which binds its key when unbound), or a copy
  // `via` brought, applied to the capability index.
  behavior::ApplyOutcome apply(uint64_t n, uint64_t version, uint64_t via, uint32_t ttl) {
    if (via == n && !t->identity.bindings->entity_of(n)) {
      EXPECT_EQ(t->identity.bindings->bind_first(n, identity::EntityKeypair::generate().entity_id()),
                identity::BindOutcome::Bound);
    }
    behavior::CapabilityEntry e;
    e.node_id = n;
    e.version = version;
    e.ttl_secs = ttl;
    e.signed_announcement = true;
    return t->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, via).value();
  }
  // `d` in steps of one liveness interval, the peers in `talking` heard at each, each step ending
  // with the maintenance tick's sweep and teardown.
  void ticks(Nanos d, const std::set<uint64_t>& talking) {
    for (Nanos done{0}; done < d;) {
      const Nanos step = std::min<Nanos>(kInterval, d - done);
      clock.advance(step);
      done += step;
      for (const uint64_t n : talking) heard(n);
      t->liveness.peers->sweep_liveness();
      (void)teardown_dead_peers(ctx, kRemoveAfter);
    }
  }

  qel::test::ManualRuntime rt;
  ManualClock clock;
  NodeRegistry registry;
  std::shared_ptr<PeerHookCell> cell = std::make_shared<PeerHookCell>();
  std::shared_ptr<NodeTables> t;
  TeardownContext ctx;
};

}  // namespace qel::mesh::test
