/*
 * Test helpers for migrating daemons between the nodes of a loopback kit: a state byte pattern,
 * checks and waits on capability announcements, a per-direction counter of migration traffic
 * behind a link hook, and `MigrationNodes`, which builds a registry and handler for a node and
 * installs it on the kit's runtime. Every handler's `on_failed` appends to one mutex-guarded list,
 * which the failure queries read under the same lock.
 */
#include "tests/grivix/migration_nodes.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/delivery/migration_outlet.hpp"
#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"
#include "wire/src/packet.hpp"

#include <algorithm>
#include "src/adapter/qel/mesh/node/node_tables.hpp"

namespace qel::testing {

std::vector<uint8_t> state_pattern(std::size_t n) {
  std::vector<uint8_t> out(n);
  // The i >> 11 term adds one per 2048 bytes, so bytes 2048 apart differ although i * 151 alone
  // repeats every 256: byte 1 is 151, byte 2049 is (2049 * 151 + 1) mod 256 = 152.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 151 + (i >> 11));
  return out;
}

bool announces_streams(test::MeshKit& kit, std::size_t at, std::size_t of) {
  const auto tags = kit.node(at).tables()->delivery.peer_tags->load();
  return mesh::peer_takes_migration_streams(tags.get(), kit.id(of));
}

bool await_announcements(test::MeshKit& kit, std::size_t a, std::size_t b) {
  // Kit nodes announce only when told (their NAT loop, which would, is off).
  for (const std::size_t i : {a, b}) {
    // A failed announcement by either node ends the wait at once with false, without moving the
    // clock.
    if (!kit.rt().block_on(kit.node(i).announce_capabilities(wire::Duration::from_secs(3600)))) return false;
  }
  const auto heard = [&](std::size_t at, std::size_t of) {
    const auto tags = kit.node(at).tables()->delivery.peer_tags->load();
    // The tag table may not exist before anything is heard, hence the null check before looking up
    // the peer.
    return tags && !tags->tags_of(kit.id(of)).empty();
  };
  // Moves the manual clock in 50 ms steps until each node has heard the other's tags.
  return kit.advance_until([&] { return heard(a, b) && heard(b, a); }, std::chrono::milliseconds(50));
}

void MigrationTraffic::count(test::LinkDirection d, std::span<const uint8_t> datagram) {
  // Heartbeats (84 bytes) and anything shorter carry no message.
  if (datagram.size() <= wire::kHeartbeatLen) return;
  const wire::PacketHeader h = wire::PacketHeader::decode(datagram.first<wire::kHeaderLen>());
  const auto i = static_cast<std::size_t>(d);
  // A single migration datagram has the migration subprotocol as both subprotocol and stream id;
  // streamed data has subprotocol 0 and a migration stream id. Any other packet is not counted.
  if (h.subprotocol == mesh::kMigrationSubprotocol && h.stream_id == mesh::kMigrationSubprotocol) {
    datagrams[i].fetch_add(1, std::memory_order_relaxed);
  } else if (h.subprotocol == 0 && mesh::is_migration_stream(h.stream_id)) {
    streamed[i].fetch_add(1, std::memory_order_relaxed);
  }
}

test::LinkHook counting_hook(std::shared_ptr<MigrationTraffic> traffic) {
  // The hook holds its own `shared_ptr`, so the counters live as long as the hook does, whoever
  // else drops them.
  return [traffic](test::LinkDirection d, std::span<const uint8_t> datagram) {
    traffic->count(d, datagram);
    return test::LinkVerdict::pass();
  };
}

MigrationNode MigrationNodes::install(std::size_t i, grivix::MigrationHandlerConfig config, Nanos period) {
  config.local_node = kit_.id(i);
  // The handler keeps its own reference to the failure list, so a report that comes after this
  // object is gone still has somewhere to go; `i` tags each failure with the reporting node.
  config.on_failed = [heard = heard_, i](uint64_t origin, lifecycle::MigrationFailureReason reason) {
    std::lock_guard lock(heard->mu);
    heard->failures.push_back(Failure{i, origin, std::move(reason)});
  };
  auto registry = std::make_shared<grivix::DaemonRegistry>(kit_.clock());
  auto handler = std::make_shared<grivix::MigrationHandler>(registry, kit_.clock(), std::move(config));
  // `block_on` waits for the task, so capturing locals by reference is sound here.
  on_runtime([&] { grivix::install_migration_handler(kit_.node(i), handler, period); });
  return MigrationNode{registry, handler};
}

bool MigrationNodes::begin(std::size_t orchestrator, grivix::MigrationHandler& handler, uint64_t origin,
                           std::size_t source, std::size_t target) {
  bool sent = false;
  // `sent` is written on the runtime task and read only after `on_runtime` has waited for it.
  on_runtime([&] {
    sent = grivix::begin_migration(kit_.node(orchestrator), handler, origin, kit_.id(source), kit_.id(target));
  });
  return sent;
}

std::size_t MigrationNodes::failure_count() const {
  std::lock_guard lock(heard_->mu);
  return heard_->failures.size();
}

std::vector<std::pair<uint64_t, lifecycle::MigrationFailureReason>> MigrationNodes::failures() const {
  std::lock_guard lock(heard_->mu);
  std::vector<std::pair<uint64_t, lifecycle::MigrationFailureReason>> out;
  for (const Failure& f : heard_->failures) out.emplace_back(f.origin, f.reason);
  return out;
}

std::size_t MigrationNodes::failure_count_on(std::size_t i) const {
  std::lock_guard lock(heard_->mu);
  return static_cast<std::size_t>(
      std::count_if(heard_->failures.begin(), heard_->failures.end(), [&](const Failure& f) { return f.node == i; }));
}

}  // namespace qel::testing
