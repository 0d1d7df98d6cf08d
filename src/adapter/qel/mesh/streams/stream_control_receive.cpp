/*
 * Applies received stream control records to one peer session's streams and rebuilds the packets a
 * peer asks for again. Each function decodes every event on its own, skips bad or unknown ones,
 * and works on one stream's reliability mode at a time. The credit-related functions then wake the
 * credit notifier at most once per call. Resets also fail waiting blob transfers and return the
 * restarted streams, and resend_destination picks where rebuilt packets go.
 */
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"

#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/reliability/ack_ranges.hpp"

#include <optional>

namespace qel::mesh {

namespace {

// The stream a control record names, unless it is gone or was closed less than 2 s ago.
std::shared_ptr<wire::StreamEntry> live_stream(wire::PeerSession& session, uint64_t stream_id) {
  wire::StreamTable& table = session.streams();
  // Checked before the lookup: a record for a stream closed within the window is dropped even if
  // the table still finds that id.
  if (table.was_recently_closed(stream_id)) return nullptr;
  return table.find_stream(stream_id);
}

}  // namespace

void apply_credit_grants(std::span<const wire::SharedBytes> events, wire::PeerSession& session, runtime::Notify& credit) {
  bool applied = false;
  for (const wire::SharedBytes& event : events) {
    const auto grant = CreditGrant::decode(event.span());
    if (!grant) continue;
    const auto stream = live_stream(session, grant->stream_id);
    if (!stream) continue;
    // The acknowledgement first, so that what it settles counts for the credit.
    const uint64_t settled = stream->with_mode([&](wire::ReliabilityMode& m) {
      m.on_cumulative_ack(grant->ack);
      return m.settled_bytes();
    });
    // settled comes from the same locked section as the ack, so the refill counts what that ack
    // just released.
    stream->apply_credit_grant(grant->consumed, settled);
    applied = true;
  }
  // One wake per packet, not per grant; a packet holding only malformed or stale grants wakes
  // nobody.
  if (applied) credit.notify_waiters();
}

std::vector<wire::SharedBytes> rebuild_requested(std::span<const wire::SharedBytes> events, wire::PeerSession& session,
                                                runtime::Notify& credit) {
  std::vector<wire::SharedBytes> datagrams;
  // Acquired from the session pool on the first record that yields packets, then reused for every
  // later rebuild in this packet.
  std::optional<wire::PooledBuilder> builder;
  bool applied = false;
  for (const wire::SharedBytes& event : events) {
    const auto request = RetransmitRequest::decode(event.span());
    if (!request) continue;
    const auto stream = live_stream(session, request->stream_id);
    if (!stream) continue;
    uint64_t settled = 0;
    const std::vector<wire::SentPacket> records = stream->with_mode([&](wire::ReliabilityMode& m) {
      auto resend = m.apply_ack(request->base, request->missing);
      settled = m.settled_bytes();
      return resend;
    });
    stream->acknowledge_settled(settled);
    // Set even when nothing is resent, because releasing acknowledged packets alone can free
    // credit.
    applied = true;
    if (records.empty()) continue;
    if (!builder) builder.emplace(session.pool().acquire());
    for (const wire::SentPacket& record : records) datagrams.push_back(wire::PacketBuilder::rebuild(*builder, record));
  }
  // The packets a request shows received leave the congestion window: a sender waiting for room
  // goes on now rather than at the next grant, which may be a round trip away while a gap is open.
  if (applied) credit.notify_waiters();
  return datagrams;
}

std::vector<std::shared_ptr<wire::StreamEntry>> apply_stream_resets(std::span<const wire::SharedBytes> events,
                                                                    wire::PeerSession& session, uint64_t sender,
                                                                    BlobTransfer* transfers) {
  wire::StreamTable& table = session.streams();
  std::vector<std::shared_ptr<wire::StreamEntry>> restarted;
  for (const wire::SharedBytes& event : events) {
    const auto reset = StreamReset::decode(event.span());
    // Reset is tried first; only bytes that fail its exact 8-byte check are tried as a 16-byte
    // restart.
    const auto restart = reset ? std::nullopt : StreamRestart::decode(event.span());
    if (!reset && !restart) continue;
    const uint64_t stream_id = reset ? reset->stream_id : restart->stream_id;
    // Either way the sender gave packets of the stream up: a transfer waiting on it cannot complete.
    if (transfers != nullptr && sender != 0 && is_blob_transfer_stream(stream_id)) {
      transfers->finish_transfer(sender, stream_id, kHolderResetText);
    }
    const auto stream = table.find_stream(stream_id);
    if (!stream) continue;
    if (reset) {
      table.reset_receive_side(*stream);
    } else {
      // Only restarts are collected, so only they can lead the caller to queue a grant.
      table.restart_receive_side(stream, restart->point);
      restarted.push_back(stream);
    }
  }
  return restarted;
}

void apply_ack_ranges(std::span<const wire::SharedBytes> events, wire::PeerSession& session, runtime::Notify& credit) {
  bool applied = false;
  for (const wire::SharedBytes& event : events) {
    const auto record = wire::decode_ack_ranges(event.span());
    if (!record) continue;
    const auto stream = live_stream(session, record->stream_id);
    if (!stream) continue;
    // The base and each range are settled under the mode lock; acknowledge_settled then runs after
    // the lock is released.
    const uint64_t settled = stream->with_mode([&](wire::ReliabilityMode& m) {
      m.on_selective_ack(record->base, record->ranges());
      return m.settled_bytes();
    });
    stream->acknowledge_settled(settled);
    applied = true;
  }
  if (applied) credit.notify_waiters();
}

SessionDestination resend_destination(const SessionTable& sessions, uint64_t sender, const wire::PeerAddr& source) {
  std::optional<SessionDestination> out;
  sessions.with_read(sender, [&](const SessionTableEntry& e) {
    // Routes only on an exact address match; a sender with no entry or a different address gets a
    // direct reply to source.
    if (e.route.addr == source) out = SessionDestination::of(e);
  });
  return out.value_or(SessionDestination::direct(source));
}

}  // namespace qel::mesh
