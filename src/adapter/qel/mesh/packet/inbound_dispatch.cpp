/*
 * Carries an opened data packet through stream accounting to its subprotocol's handler.
 * dispatch_subprotocol wraps dispatch_whole and, when a completion cell is armed, reports the
 * packet as done once it has been handled. dispatch_whole decides whether and how the packet is
 * accounted and applies the verdict, then splits the payload into events and calls the branch
 * handler. account prefers an installed accounting hook over the built-in stream_receive_check.
 * hold stores a packet for later release only while the session and the stream generation are the
 * ones accounting saw.
 */
#include "src/adapter/qel/mesh/packet/inbound_dispatch.hpp"

#include "src/adapter/qel/mesh/packet/split_events.hpp"
#include "src/adapter/qel/mesh/streams/stream_receive.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"

namespace qel::mesh {

namespace {

ReceiveOutcome account(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                       const std::shared_ptr<wire::PeerSession>& session, const ReceiveContext& ctx) {
  if (const auto& accounting = ctx.handlers.inbound.accounting) {
    return accounting->check(header, datagram_size, charge, session, ctx.packet());
  }
  return stream_receive_check(header, datagram_size, charge, session, ctx);
}

// Keeps the packet in its stream's reorder buffer, unless the session or the stream entry changed
// since the accounting looked at them.
void hold(wire::DecryptedPacket packet, const ReceiveOutcome& outcome, wire::PeerSession& session) {
  // A different session id means the session was replaced after accounting, so the packet is
  // dropped instead of entering the new session.
  if (outcome.session_id != session.session_id()) return;
  wire::StreamTable& streams = session.streams();
  const auto entry = streams.find_stream(packet.header.stream_id);
  // A missing stream or a different generation means the stream was removed or reopened. Holding
  // the packet would place it in the wrong incarnation.
  if (!entry || entry->generation() != outcome.incarnation) return;
  streams.hold_packet(*entry, std::move(packet));
}

void dispatch_whole(wire::DecryptedPacket packet, uint64_t sender, const std::shared_ptr<wire::PeerSession>& session,
                    const ReceiveContext& ctx, bool accounted) {
  const wire::PacketHeader& h = packet.header;
  // Packets released from the reorder buffer arrive with accounted true and skip this block, so
  // they are never accounted twice.
  if (!accounted) {
    bool check = false;
    bool charge = true;
    if (h.subprotocol == kEventDataSubprotocol) {
      check = true;
    } else if (is_accounted_control_id(h.subprotocol) && h.stream_id != wire::kNoStream &&
               (h.flags & wire::FLAG_HANDSHAKE) == 0) {
      check = true;
      // Stream-control ids are still checked for order but with charge false. Other accounted
      // control ids on a stream are charged.
      charge = !is_stream_control_id(h.subprotocol);
    }
    if (check) {
      // For example, a 1000-byte plaintext payload is accounted as 1000 plus kSealOverhead bytes.
      const uint64_t size = packet.payload.size() + kSealOverhead;
      const ReceiveOutcome outcome = account(h, size, charge, session, ctx);
      switch (outcome.verdict) {
        case ReceiveVerdict::Drop:
          return;
        case ReceiveVerdict::Hold:
          hold(std::move(packet), outcome, *session);
          return;
        case ReceiveVerdict::Deliver:
          if (session->streams().stream_has_buffered_packets(h.stream_id)) {
            hold(std::move(packet), outcome, *session);
            return;
          }
          break;
      }
    }
  }

  const auto branch = inbound_branch(h.subprotocol);
  if (!branch) return;
  if (*branch == InboundBranch::SensingInterest && (sender == 0 || !ctx.settings.sensing_enabled)) return;
  const std::shared_ptr<InboundHandler>& handler = ctx.handlers.inbound[*branch];
  if (!handler) return;
  // The thread's event list is reused from packet to packet, so that a steady flow allocates none
  // for it; a dispatch from inside a handler gets a list of its own.
  thread_local InboundEvents reused;
  // True while the thread-local list is in use. A handler that dispatches again on the same thread
  // finds it set and fills `own` rather than overwriting the outer list.
  thread_local bool reused_busy = false;
  InboundEvents own;
  const bool reuse = !reused_busy;
  InboundEvents& events = reuse ? reused : own;
  split_events_into(std::move(packet.payload), h.event_count, events);
  // Returning before the busy flag is set leaves the shared list free for the next packet.
  if (events.empty()) return;
  if (reuse) reused_busy = true;
  // Done's destructor runs on every exit, including when the handler throws. It clears the events
  // and releases the busy flag.
  struct Done {
    InboundEvents& events;
    bool reuse;
    ~Done() {
      events.clear();  // the views go now: they hold the receive buffer's block
      if (reuse) reused_busy = false;
    }
  } done{events, reuse};
  handler->handle(InboundMessage{h, packet.source, sender, session, events}, ctx.packet());
}

}  // namespace

void dispatch_subprotocol(wire::DecryptedPacket packet, uint64_t sender, const std::shared_ptr<wire::PeerSession>& session,
                          const ReceiveContext& ctx, bool accounted) {
  const CompletionSignalCell* completions = ctx.routes.completions.get();
  if (!completions || !completions->armed()) return dispatch_whole(std::move(packet), sender, session, ctx, accounted);
  // The stream id is copied before the packet is moved into the dispatch, because packet_done
  // needs it afterwards.
  const uint64_t stream_id = packet.header.stream_id;
  dispatch_whole(std::move(packet), sender, session, ctx, accounted);
  completions->packet_done(sender, stream_id);
}

ReceiveOutcome stream_receive_check(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                                    const std::shared_ptr<wire::PeerSession>& session, const ReceiveContext& ctx) {
  // Each table pointer is dereferenced, so all of them must be set. Only flush is passed on as a
  // pointer that may be null.
  const StreamReceiveRefs refs{*ctx.sessions.table,
                               *ctx.sessions.address_index,
                               *ctx.sessions.session_ids,
                               *ctx.addresses.blocked,
                               *ctx.streams.grants,
                               *ctx.clock,
                               ctx.settings.max_streams_per_session,
                               ctx.settings.stream_receive_window,
                               ctx.streams.flush.get()};
  return stream_receive_check(header, datagram_size, charge, session, refs);
}

}  // namespace qel::mesh
