#include "src/adapter/qel/grivix/migration_install.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"
#include "src/adapter/qel/mesh/core/socket_drain.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/bug.hpp"

#include <algorithm>
#include <utility>

namespace qel::grivix {

namespace {

mesh::DeliveryRefs delivery_refs(mesh::MeshNode& node) {
  return mesh::DeliveryRefs::of(*node.tables(), node.fold_registry(), node.floor_store());
}

// Where the node's migration messages leave: its one outlet.
std::shared_ptr<mesh::MigrationOutlet> outlet_of(mesh::MeshNode& node) {
  auto outlet = node.tables()->delivery.migration_outlet->load();
  if (!outlet) bug("a mesh node without its migration outlet");
  return outlet;
}

// The node's sessions as the handler asks after them. Holds the tables weakly: the handler may
// outlive the node. A peer's silence counts only while the node read its socket: what came while
// it was busy with one datagram (a large snapshot taken as asked) waits unread, and says nothing
// of the peer.
PeerSessions peer_sessions_of(mesh::MeshNode& node) {
  return [weak = std::weak_ptr<mesh::NodeTables>(node.tables())](uint64_t peer) -> std::optional<PeerSessionState> {
    const std::shared_ptr<mesh::NodeTables> t = weak.lock();
    if (!t) return std::nullopt;
    const auto entry = t->sessions.table->get(peer);
    if (!entry) return std::nullopt;
    uint64_t now = unix_nanos(t->clock->wall());
    if (t->liveness.socket) now = t->liveness.socket->read_up_to(now);
    const uint64_t heard = entry->session->last_receive_ns();
    return PeerSessionState{entry->session->session_id(), Nanos(now > heard ? now - heard : 0)};
  };
}

// Which peers announce that they take the settle messages; none for a peer whose announcement is
// not known.
SettlePeers settle_peers_of(mesh::MeshNode& node) {
  return [tags = node.tables()->delivery.peer_tags](uint64_t peer) -> std::optional<bool> {
    const std::shared_ptr<const mesh::PeerTagLookup> lookup = tags ? tags->load() : nullptr;
    if (!lookup) return std::nullopt;
    if (lookup->announces(peer, behavior::kMigrationSettleFeatureTag)) return true;
    if (lookup->tags_of(peer).empty()) return std::nullopt;
    return false;
  };
}

// What goes again leaves as single datagrams: neither behind nor on a migration stream, which may
// have lost what it carried. A message for this node re-enters it.
void send_again(std::vector<lifecycle::OutboundMessage> messages, const mesh::DeliveryRefs& refs,
                mesh::MigrationOutlet& outlet) {
  for (lifecycle::OutboundMessage& m : messages) {
    if (m.destination == refs.node_id) {
      (void)mesh::originate_migration_message(m.destination, std::move(m.bytes), refs, outlet);
      continue;
    }
    const auto entry = refs.sessions.table->get(m.destination);
    if (!entry || refs.addresses.blocked->contains(entry->route.addr)) continue;
    outlet.send(entry->session, entry->route.addr, std::move(m.bytes));
  }
}

}  // namespace

void install_migration_handler(mesh::MeshNode& node, std::shared_ptr<MigrationHandler> handler, Nanos sweep_period) {
  if (!handler) bug("install_migration_handler without a handler");
  if (handler->local_node() != node.node_id()) bug("a migration handler installed on another node than its own");
  const mesh::NodeTables& t = *node.tables();
  handler->set_peer_sessions(peer_sessions_of(node));
  handler->set_settle_peers(settle_peers_of(node));
  t.delivery.migration->store(handler);
  auto send = [refs = delivery_refs(node), outlet = outlet_of(node)](std::vector<lifecycle::OutboundMessage> messages) {
    (void)mesh::originate_migration_messages(std::move(messages), refs, *outlet);
  };
  auto again = [refs = delivery_refs(node), outlet = outlet_of(node)](std::vector<lifecycle::OutboundMessage> messages) {
    send_again(std::move(messages), refs, *outlet);
  };
  runtime::Runtime::current().spawn_detached(migration_upkeep_loop(handler, t.delivery.migration, t.loops.shutdown,
                                                                   sweep_period, std::move(send), std::move(again)));
}

void remove_migration_handler(mesh::MeshNode& node) { node.tables()->delivery.migration->store(nullptr); }

bool begin_migration(mesh::MeshNode& node, MigrationHandler& handler, uint64_t origin, uint64_t source_node,
                     uint64_t target_node) {
  handler.add_record(origin, source_node, target_node);
  auto take = lifecycle::MigrationMessage{lifecycle::MigrationMessage::TakeSnapshot{origin, target_node}}.encode();
  if (!take) bug("a TakeSnapshot always encodes");
  const auto refs = delivery_refs(node);
  const std::shared_ptr<mesh::MigrationOutlet> node_outlet = outlet_of(node);
  mesh::MigrationOutlet& outlet = *node_outlet;
  if (source_node != node.node_id()) return mesh::originate_migration_message(source_node, std::move(*take), refs, outlet);
  // This node is the source: each chunk of its snapshot re-enters as a message of its own, so that
  // a snapshot of more chunks than one message may hand back to the node still reaches its
  // orchestrator whole; what they make for the target leaves in order through the node's outlet.
  auto answers = handler.handle_migration_message(*take, node.node_id());
  if (!answers) return false;
  return mesh::originate_migration_messages(std::move(*answers), refs, outlet);
}

asio::awaitable<void> migration_upkeep_loop(std::weak_ptr<MigrationHandler> handler,
                                            std::shared_ptr<mesh::MigrationHandlerSlot> slot,
                                            runtime::ShutdownSignal shutdown, Nanos period,
                                            std::function<void(std::vector<lifecycle::OutboundMessage>)> send,
                                            std::function<void(std::vector<lifecycle::OutboundMessage>)> again) {
  runtime::Runtime& rt = runtime::Runtime::current();
  const Nanos tick = std::min(period, kMigrationStallCheckPeriod);
  runtime::Interval interval(rt.timers(), tick);
  bool first = true;
  MonoTime swept_at{};
  MonoTime ticked_at{};
  for (;;) {
    {
      auto stop = shutdown.notified();
      if (shutdown.is_set()) co_return;
      auto woke = co_await runtime::select(std::move(stop), interval.tick());
      if (woke.index() == 0) co_return;
    }
    const std::shared_ptr<MigrationHandler> held = handler.lock();
    if (!held || slot->load().get() != static_cast<mesh::MigrationHandler*>(held.get())) co_return;
    const MonoTime now = rt.clock().now();
    if (first) {
      first = false;
      swept_at = now;
      ticked_at = now;
      continue;
    }
    // A tick this late: the node was stopped meanwhile.
    const Nanos gap = now - ticked_at;
    ticked_at = now;
    if (gap > tick) {
      if (auto failed = held->fail_after_stop(gap - tick); !failed.empty() && send) send(std::move(failed));
    }
    if (auto failed = held->fail_stalled(); !failed.empty() && send) send(std::move(failed));
    if (auto failed = held->fail_orphaned(); !failed.empty() && send) send(std::move(failed));
    if (auto repeats = held->repeat_unanswered(); !repeats.empty() && again) again(std::move(repeats));
    if (now - swept_at >= period) {
      swept_at = now;
      held->sweep();
    }
  }
}

}  // namespace qel::grivix
