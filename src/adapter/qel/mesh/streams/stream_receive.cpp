#include "src/adapter/qel/mesh/streams/stream_receive.hpp"

#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "wire/src/saturating.hpp"

#include <limits>
#include <optional>

namespace qel::mesh {

namespace {

using wire::saturating_add;

struct GrantPeer {
  uint64_t node_id = 0;
  wire::PeerAddr addr;
};

// The session-table entry of `node` when it holds this very session.
std::optional<GrantPeer> entry_holding(const SessionTable& table, uint64_t node, const wire::PeerSession& session) {
  std::optional<GrantPeer> out;
  table.with_read(node, [&](const SessionTableEntry& e) {
    if (e.session->session_id() == session.session_id()) out = GrantPeer{node, e.route.addr};
  });
  return out;
}

// The entry holding the session: through the cached peer id, the address index, then the session-id
// index, which maps every session an entry holds to its node (installs and teardowns keep it with
// the table, under the peer's stripe). A session no entry holds (a stand-by, one torn down) is found
// by none of them: at most five reads, whatever the table holds.
std::optional<GrantPeer> grant_peer(wire::PeerSession& session, const StreamReceiveRefs& refs) {
  const auto read = [&] {
    if (refs.grant_lookups != nullptr) refs.grant_lookups->fetch_add(1, std::memory_order_relaxed);
  };
  const uint64_t cached = session.cached_peer_id();
  if (cached != 0) {
    read();
    if (auto found = entry_holding(refs.sessions, cached, session)) return found;
  }
  std::optional<GrantPeer> found;
  read();
  if (const auto node = refs.address_index.get(session.peer_addr()); node && *node != cached) {
    read();
    found = entry_holding(refs.sessions, *node, session);
  }
  if (!found) {
    read();
    if (const auto node = refs.session_ids.get(session.session_id()); node && *node != cached) {
      read();
      found = entry_holding(refs.sessions, *node, session);
    }
  }
  if (found) session.set_cached_peer_id(found->node_id);
  return found;
}

}  // namespace

ReceiveOutcome stream_receive_check(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                                    const std::shared_ptr<wire::PeerSession>& session, const StreamReceiveRefs& refs) {
  wire::StreamTable& table = session->streams();
  const bool flagged_reliable = (header.flags & wire::FLAG_RELIABLE) != 0;
  const bool reliable_new = table.reliable_by_default() || flagged_reliable;
  const std::shared_ptr<wire::StreamEntry> entry =
      table.get_or_create_stream_within(header.stream_id, refs.max_streams, flagged_reliable, refs.receive_window);
  if (!entry) return ReceiveOutcome{ReceiveVerdict::Drop, session->session_id(), 0};
  wire::StreamEntry& e = *entry;

  if (header.flags & wire::FLAG_RELIABLE_START) {
    table.upgrade_stream_to_reliable(e, true, header.sequence);
  } else if (reliable_new) {
    table.upgrade_stream_to_reliable(e, false, 0);
  }

  ReceiveOutcome outcome{ReceiveVerdict::Deliver, session->session_id(), e.generation()};
  const uint64_t sequence = header.sequence;
  const bool in_order = e.reliable() && !is_stream_control_id(header.subprotocol);
  bool accepted = true;
  if (in_order && table.held_packet_count() != 0) {
    const uint64_t point = e.with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); });
    // Ahead of a gap while packets are held already: admitted only within the hold bounds.
    if (sequence > point &&
        (table.held_packet_count() >= kMaxHeldPacketsPerSession ||
         (table.stream_has_buffered_packets(header.stream_id) &&
          saturating_add(e.held_bytes(), datagram_size) > hold_admission_bound(e)))) {
      accepted = false;
    }
  }
  if (accepted) accepted = e.with_mode([&](wire::ReliabilityMode& m) { return m.on_receive(sequence); });

  if (accepted) {
    e.touch(unix_nanos(refs.clock.wall()));
    e.raise_highest_received(sequence);
    if (in_order) {
      const uint64_t point = e.with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); });
      if (sequence >= point) {
        outcome.verdict = ReceiveVerdict::Hold;
        if (refs.flush != nullptr) refs.flush->poke();  // a gap to report
      }
    }
    if (e.receive_accounting() == 0) return outcome;
    if (charge) e.add_consumed(datagram_size);
  } else {
    outcome.verdict = ReceiveVerdict::Drop;
    if (e.receive_accounting() == 0 || !e.reliable()) return outcome;
  }

  const auto peer = grant_peer(*session, refs);
  if (!peer || refs.blocked.contains(peer->addr)) return outcome;
  refs.grants.record(session, entry, peer->addr);
  return outcome;
}

}  // namespace qel::mesh
