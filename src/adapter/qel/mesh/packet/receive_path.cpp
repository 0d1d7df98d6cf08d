#include "src/adapter/qel/mesh/packet/receive_path.hpp"

#include "src/adapter/qel/mesh/core/socket_drain.hpp"
#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/packet/receive_batch.hpp"
#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"
#include "src/adapter/qel/mesh/routing/route_flood.hpp"
#include "src/adapter/qel/mesh/routing/route_hop.hpp"
#include "src/adapter/qel/mesh/routing/routed_forward.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/packet_receive.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace qel::mesh {

namespace {

// Datagrams the receive loop handles in a row before it lets the other tasks of its worker run
// (among them the one that sends the grants a fast peer waits for).
constexpr uint32_t kReceiveStreak = 16;

// `node`'s current session when it carries `session_id`.
std::optional<SessionMatch> session_with_id(const SessionTable& table, uint64_t node, uint64_t session_id) {
  std::optional<SessionMatch> out;
  table.with_read(node, [&](const SessionTableEntry& e) {
    if (e.session->session_id() == session_id) out = SessionMatch{e.session, node};
  });
  return out;
}

std::optional<SessionMatch> by_session_id(const ReceiveContext& ctx, uint64_t session_id) {
  const auto node = ctx.sessions.session_ids->get(session_id);
  if (!node) return std::nullopt;
  return session_with_id(*ctx.sessions.table, *node, session_id);
}

uint64_t now_ns(const ReceiveContext& ctx) { return unix_nanos(ctx.clock->wall()); }

// The stand-by session whose id is `session_id`, while it stands by beside its peer's current one.
std::optional<SessionMatch> by_standby_id(const ReceiveContext& ctx, uint64_t session_id) {
  const std::optional<StandbySession> s = ctx.sessions.standby->find(session_id, ctx.clock->now());
  if (!s) return std::nullopt;
  bool beside = false;
  ctx.sessions.table->with_read(s->peer, [&](const SessionTableEntry& e) {
    beside = e.session->session_id() == s->current_session_id;
  });
  if (!beside) return std::nullopt;
  return SessionMatch{s->entry.session, s->peer, true};
}

// A heartbeat of a stand-by session passed authentication: the session layer decides what
// follows. Returns the session the peer's entry holds afterwards (0 when none): the one the peer
// table records, so a peer's liveness names only its current session, whatever it was heard on.
uint64_t standby_heard(const SessionMatch& m, const ReceiveContext& ctx) {
  if (ctx.handlers.handshake) {
    ctx.handlers.handshake->standby_heard(m.node_id, m.session->session_id(), true, ctx.packet());
  }
  uint64_t current = 0;
  ctx.sessions.table->with_read(m.node_id, [&](const SessionTableEntry& e) { current = e.session->session_id(); });
  return current;
}

void accept_data(wire::ParsedPacket packet, const SessionMatch& m, const ReceiveContext& ctx) {
  if (ctx.handlers.data) {
    ctx.handlers.data->accept_data_packet(std::move(packet), m.node_id, m.session, ctx.packet());
    return;
  }
  accept_data_packet(std::move(packet), m.node_id, m.session, ctx);
}

void handle_route_record(const wire::SharedBytes& datagram, const wire::PeerAddr& source, const ReceiveContext& ctx) {
  const std::span<const uint8_t, RouteRecord::kLen> bytes(datagram.data(), RouteRecord::kLen);
  if (RouteRecordLayout::hop_count.load(bytes.data()) > RouteRecord::kMaxHopCount) return;
  if (wire::load_le<uint64_t>(bytes.data() + RouteRecordLayout::origin.offset) == ctx.node_id) return;
  const auto sender = ctx.sessions.address_index->get(source);
  if (!sender) return;
  const RouteFloodRefs refs{*ctx.routes.state, *ctx.addresses.book, *ctx.sessions.table, *ctx.addresses.blocked,
                            *ctx.sink, ctx.routes.completions.get()};
  receive_route_record(refs, bytes, *sender, source);
}

void handle_sealed(wire::SharedBytes datagram, const wire::PeerAddr& source, const ReceiveContext& ctx,
                   uint64_t waited_ns) {
  auto packet = wire::PacketHeader::parse(std::move(datagram), source);
  if (!packet) return;
  const uint8_t flags = packet->flags();
  if (flags & wire::FLAG_HANDSHAKE) {
    if (auto inbox = ctx.receive.inboxes->find(source)) inbox->push(std::move(packet->payload));
    return;
  }
  const uint64_t session_id = wire::packet_field::session_id.load(packet->header_bytes.data());
  std::optional<SessionMatch> m = match_sealed_session(source, session_id, ctx);
  if (!m) m = by_standby_id(ctx, session_id);
  if (!m) return;
  if (flags & wire::FLAG_HEARTBEAT) {
    const uint64_t now = now_ns(ctx);
    if (wire::accept_heartbeat(*m->session, *packet, now - std::min(waited_ns, now))) {
      const uint64_t current = m->standby ? standby_heard(*m, ctx) : session_id;
      // A stand-by's heartbeat shows the peer alive; the entry keeps naming its current session.
      ctx.liveness.peers->touch(m->node_id, source, current, Nanos{static_cast<int64_t>(waited_ns)});
    }
    return;
  }
  // A data packet of a stand-by is its peer's and is delivered, but puts nothing back: it may have
  // been sent before the peer moved to its current session.
  accept_data(std::move(*packet), *m, ctx);
}

void handle_routed(wire::SharedBytes datagram, const wire::PeerAddr& source, const ReceiveContext& ctx) {
  const auto header = wire::RouteHeader::parse(datagram.span());
  if (!header) return;
  if (header->destination != ctx.node_id) {
    if (!ctx.sessions.address_index->get(source)) {
      ctx.receive.counters->routed_from_non_peers.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const RoutedForwardRefs refs{*ctx.addresses.book, *ctx.addresses.blocked, *ctx.sink,
                                 ctx.routes.route_hop->route_hop_mode()};
    forward_routed_datagram(refs, std::move(datagram), *header);
    return;
  }
  auto packet = wire::PacketHeader::parse(strip_route_header(std::move(datagram)), source);
  if (!packet) return;
  const uint8_t flags = packet->flags();
  if (flags & wire::FLAG_HEARTBEAT) return;
  if (flags & wire::FLAG_HANDSHAKE) {
    if (ctx.handlers.handshake) ctx.handlers.handshake->complete_handshake(std::move(*packet), *header, source, ctx.packet());
    return;
  }
  const uint64_t session_id = wire::packet_field::session_id.load(packet->header_bytes.data());
  const auto m = by_session_id(ctx, session_id);
  if (!m) return;
  accept_data(std::move(*packet), *m, ctx);
}

}  // namespace

std::optional<SessionMatch> match_sealed_session(const wire::PeerAddr& source, uint64_t session_id,
                                                 const ReceiveContext& ctx) {
  std::optional<SessionMatch> m;
  if (const auto node = ctx.sessions.address_index->get(source)) m = session_with_id(*ctx.sessions.table, *node, session_id);
  if (!m) m = by_session_id(ctx, session_id);
  return m;
}

void handle_datagram(wire::SharedBytes datagram, const wire::PeerAddr& source, const ReceiveContext& ctx,
                     uint64_t waited_ns) {
  if (ctx.addresses.blocked->contains(source)) return;
  switch (classify_datagram(datagram.span())) {
    case DatagramKind::RouteRecord:
      handle_route_record(datagram, source, ctx);
      return;
    case DatagramKind::Punch:
      ctx.receive.punch_waiters->deliver(source, datagram.span());
      return;
    case DatagramKind::Sealed:
      handle_sealed(std::move(datagram), source, ctx, waited_ns);
      return;
    case DatagramKind::Routed:
      handle_routed(std::move(datagram), source, ctx);
      return;
    case DatagramKind::RouteHop: {
      const RouteHopRefs refs{*ctx.routes.route_hop, *ctx.sessions.table, *ctx.sessions.session_ids,
                              *ctx.addresses.book,   *ctx.addresses.blocked, *ctx.sink, *ctx.clock};
      handle_route_hop_frame(refs, datagram.span());
      return;
    }
    case DatagramKind::Drop:
      return;
  }
}

void receive_datagram(wire::SharedBytes datagram, const wire::PeerAddr& source, const ReceiveContext& ctx,
                      uint64_t waited_ns) {
  auto diverted = divert_to_inbound_channel(std::move(datagram), source, *ctx.receive.relays);
  if (diverted) handle_datagram(std::move(diverted->datagram), diverted->source, ctx, waited_ns);
}

asio::awaitable<void> udp_receive_loop(std::shared_ptr<const ReceiveContext> ctx, runtime::ShutdownSignal shutdown) {
  const std::shared_ptr<adapter::Transport> socket = ctx->transport;
  // With receive offload the kernel hands over several datagrams of one peer in one buffer, which
  // then needs room for the largest such buffer.
  const bool coalesced = socket->receive_offload() || socket->enable_receive_offload();
  auto buffer = std::make_unique<ReceiveBuffer>(coalesced);
  auto io = std::make_unique<adapter::ReceiveBatchIo>();
  ReceiveBatch batch(*ctx, *buffer);
  // Datagrams per buffer in the last call, so that a call asks for about a streak's worth.
  size_t per_slot = 1;
  uint32_t streak = 0;  // datagrams handled since the loop last gave its worker up
  // How long a datagram waited is told by the kernel's stamp, in real time: on any other clock than
  // the system's (a test's manual clock) it says nothing of the node's time, and counts as none.
  const bool real_time = ctx->clock == &Clock::system();
  for (;;) {
    if (shutdown.is_set()) co_return;
    // As many datagrams as are queued, up to about the rest of the streak, with one call.
    const auto slots = buffer->writable_slots(std::max<size_t>((kReceiveStreak - streak) / per_slot, 1));
    auto got = socket->recv_batch_now(*io, slots);
    if (got) {
      uint32_t handled = 0;
      const uint64_t now_ns = unix_nanos(Clock::system().wall());  // the kernel stamps real time
      for (size_t i = 0; i < *got; ++i) {
        auto one = io->received(i);
        if (!one) continue;  // a source of another family: discarded
        const wire::PeerAddr source = wire::PeerAddr::direct(one->from);
        adapter::for_each_segment(one->len, one->segment, [&](size_t at, size_t len) {
          ++handled;
          // What waited in the socket while the process was stopped speaks of a past it did not see.
          if (waited_too_long(slots[i].subspan(at, len), one->arrived_ns, now_ns, ctx->settings.stale)) {
            ctx->receive.counters->stale.fetch_add(1, std::memory_order_relaxed);
            return;
          }
          const bool waited = real_time && one->arrived_ns != 0 && now_ns > one->arrived_ns;
          batch.add(i, at, len, source, waited ? now_ns - one->arrived_ns : 0);
        });
      }
      batch.finish();
      buffer->finish_slots(*got);
      if (*got > 0) per_slot = std::max<size_t>(handled / *got, 1);
      // A socket kept full by a fast peer would hold the worker for good, and with it the tasks
      // that answer that peer (credit grants, acknowledgements) on the same worker.
      streak += handled;
      if (streak >= kReceiveStreak) {
        streak = 0;
        co_await runtime::yield_now();
      }
      continue;
    }
    buffer->finish_slots(0);
    streak = 0;
    if (got.error().os_error != EAGAIN && got.error().os_error != EWOULDBLOCK) continue;  // discarded
    if (ctx->liveness.socket) ctx->liveness.socket->emptied(now_ns(*ctx));
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    auto woke = co_await runtime::select(std::move(stop), runtime::as_wait(adapter::wait_readable(socket)));
    if (woke.index() == 0) co_return;
    if (ctx->liveness.socket) ctx->liveness.socket->reading();
  }
}

asio::awaitable<void> receive_task(std::shared_ptr<const ReceiveContext> ctx, runtime::mpsc::Receiver<InboundDatagram> inbound,
                                   runtime::ShutdownSignal shutdown) {
  for (;;) {
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    auto woke = co_await runtime::select(std::move(stop), inbound.recv());
    if (woke.index() == 0) co_return;
    std::optional<InboundDatagram> item = std::move(std::get<1>(woke));
    if (!item) co_return;  // closed and drained
    const wire::PeerAddr source = wire::PeerAddr::direct(item->source.socket_addr());
    receive_datagram(std::move(item->bytes), source, *ctx);
  }
}

}  // namespace qel::mesh
