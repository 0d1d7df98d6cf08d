/*
 * Runs one maintenance tick, the loop that repeats it, and the transport-backed sender of its
 * datagrams. maintenance_task moves the context into a shared handle that the loop holds. Each
 * pass of the loop waits for shutdown or the tick timer, then awaits maintenance_tick, which reads
 * every table through the context's handles and fills a report. The rotation over unvouched peers
 * carries from one tick to the next only through the shared cursor.
 */
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"

#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/socket_drain.hpp"
#include "src/adapter/qel/mesh/upkeep/status_broadcast.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/bug.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::mesh {

asio::awaitable<void> TransportMaintenanceSender::send_heartbeat(const PeerListEntry& peer) {
  // Each peer gets its own heartbeat from its session's pool. The send's result is discarded, so
  // errors never reach the tick.
  wire::SharedBytes heartbeat = peer.session->pool().build_heartbeat();
  (void)co_await transport_->send_to(std::move(heartbeat), peer.addr);
}

asio::awaitable<void> TransportMaintenanceSender::send_route_record(const PeerListEntry& peer,
                                                                    const wire::SharedBytes& record) {
  (void)co_await transport_->send_to(record, peer.addr);
}

asio::awaitable<MaintenanceTickReport> maintenance_tick(const MaintenanceContext& ctx) {
  const TeardownContext& t = ctx.tables;
  const MaintenanceSettings& s = ctx.settings;
  MaintenanceTickReport out;

  // 1-3: one record for every peer of the tick; heartbeat, then record, peer by peer.
  const RouteRecordBytes record = build_route_record(*t.routes.state);
  out.record_sequence = RouteRecordLayout::sequence.load(record.data());
  std::vector<PeerListEntry> peers;
  peers.reserve(4);
  collect_peer_list(*t.sessions.table, std::nullopt, peers);
  std::erase_if(peers, [&](const PeerListEntry& p) { return t.addresses.blocked->contains(p.addr); });
  if (!peers.empty() && ctx.sender) {
    const wire::SharedBytes datagram = wire::SharedBytes::copy_of(record);
    // Peers with a bound entity move to the front, and each group keeps its snapshot order.
    // Example: 5 peers with 2 vouched means indexes 0 and 1 always get sends, and indexes 2 to 4
    // rotate.
    const auto vouched_end = std::stable_partition(peers.begin(), peers.end(), [&](const PeerListEntry& p) {
      return t.identity.bindings->entity_of(p.node_id).has_value();
    });
    const size_t vouched = static_cast<size_t>(vouched_end - peers.begin());
    for (size_t i = 0; i < vouched; ++i) {
      co_await ctx.sender->send_heartbeat(peers[i]);
      co_await ctx.sender->send_route_record(peers[i], datagram);
      ++out.peers_sent;
    }
    const size_t rest = peers.size() - vouched;
    // Example: 3 unvouched peers and a cursor of 7 start at 7 % 3 = 1, so the order is 1, 2, 0.
    const size_t first = rest == 0 || !ctx.unvouched_cursor ? 0 : ctx.unvouched_cursor->load() % rest;
    // The budget is measured from the end of the vouched sends, so they never use it up.
    const MonoTime budget_end = t.clock->now() + s.unvouched_budget;
    for (size_t k = 0; k < rest; ++k) {
      // Because of k > 0, at least one unvouched peer is served per tick even when the budget is
      // already spent. The stored first + k is reduced modulo the next tick's count. A tick that
      // reaches every unvouched peer leaves the cursor unchanged.
      if (k > 0 && t.clock->now() >= budget_end) {
        if (ctx.unvouched_cursor) ctx.unvouched_cursor->store(first + k);
        break;
      }
      const PeerListEntry& peer = peers[vouched + (first + k) % rest];
      co_await ctx.sender->send_heartbeat(peer);
      co_await ctx.sender->send_route_record(peer, datagram);
      ++out.peers_sent;
    }
  }
  peers.clear();

  // 4, 5: stale candidates, routes, seen records and links.
  out.book = t.addresses.book->sweep(s.stale_after);
  out.routes = t.routes.state->sweep(s.stale_after);

  // 6.
  if (s.sensing_enabled && ctx.sensing_tick) ctx.sensing_tick();

  // 7.
  out.hints_removed = t.upkeep.hints->sweep(t.clock->now());

  // 8: streams, outside the session table's locks.
  collect_peer_list(*t.sessions.table, std::nullopt, peers);
  // This second snapshot skips the blocked-address filter, so the streams of blocked peers are
  // swept too.
  for (const PeerListEntry& peer : peers) {
    peer.session->streams().sweep_idle_streams(s.stream_idle_timeout_ns, s.max_streams_per_session);
  }
  if (ctx.flush && !peers.empty()) ctx.flush->poke();  // a swept stream may owe its peer a reset
  peers.clear();
  if (ctx.shard_queues) {
    const MonoTime now = t.clock->now();
    // A saturated age, or one longer than the clock has run, ages nothing out.
    if (s.shard_entry_max_age != Nanos::max() && now.time_since_epoch() > s.shard_entry_max_age) {
      // Example: a 300 s maximum age at clock 1000 s expires entries older than 700 s.
      out.shard_entries_expired = ctx.shard_queues->expire(now - s.shard_entry_max_age);
    }
  }

  // 9.
  if (t.liveness.socket && t.liveness.peers->sweep_follows_pause()) {
    (void)co_await t.liveness.socket->read_through(s.backlog_wait);
  }
  // The after_pause flag of this sweep decides step 10 below.
  out.liveness = t.liveness.peers->sweep_liveness();
  out.teardown = teardown_dead_peers(t, s.remove_after);

  // 10.
  if (out.liveness.after_pause && ctx.after_pause) ctx.after_pause();
  co_return out;
}

namespace {

// The frame holds the context by one shared handle, so it stays small.
asio::awaitable<void> maintenance_loop(std::shared_ptr<const MaintenanceContext> ctx) {
  for (;;) {
    // The notification is armed before is_set is checked, so a shutdown that lands between the
    // check and the select still ends the wait.
    auto stop = ctx->shutdown.notified();
    if (ctx->shutdown.is_set()) co_return;
    auto woke = co_await runtime::select(std::move(stop), runtime::sleep(ctx->settings.tick));
    // Index 0 is the shutdown branch; any other wake is the timer.
    if (woke.index() == 0) co_return;
    (void)co_await maintenance_tick(*ctx);
  }
}

}  // namespace

asio::awaitable<void> maintenance_task(MaintenanceContext ctx) {
  // The shared handle keeps the context alive for the whole loop, independent of the caller.
  return maintenance_loop(std::make_shared<const MaintenanceContext>(std::move(ctx)));
}

}  // namespace qel::mesh
