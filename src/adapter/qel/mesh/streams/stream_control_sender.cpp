/*
 * Turns pending credit grants into control datagrams and sends them. `stream_control_sender` waits
 * on the grant notifier or shutdown, then runs a `GrantPass`. Each pass takes every pending grant,
 * groups the grants by session, and builds credit grants for each stream; an open stream with
 * out-of-order receipts also gets gap records. `send_control_records` packs one kind's
 * length-prefixed `ControlRecords` greedily into packets, each stamped with the session's next
 * control sequence, and hands them to a `ControlSender` that wraps the transport. The peer
 * capability checks consult per-node caches keyed by session id before the peer tag index.
 */
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/reliability/ack_ranges.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace qel::mesh {

namespace {

// Stream id stamped on every packet `send_control_records` builds, in place of a data stream's id.
constexpr uint64_t kNoStream = std::numeric_limits<uint64_t>::max();

class TransportControlSender final : public ControlSender {
 public:
  explicit TransportControlSender(std::shared_ptr<adapter::Transport> t) : transport_(std::move(t)) {}
  asio::awaitable<bool> send(wire::SharedBytes datagram, wire::PeerAddr to) override {
    auto r = co_await transport_->send_to(std::move(datagram), std::move(to));
    // Only success survives; the transport's error is dropped here.
    co_return r.ok();
  }

 private:
  std::shared_ptr<adapter::Transport> transport_;
};

// The destination of a grant group: the session entry of the session's node when that entry holds
// the group's address, else the address itself.
SessionDestination grant_destination(const StreamControlContext& ctx, const wire::PeerSession& session,
                                     const wire::PeerAddr& addr) {
  std::optional<SessionDestination> out;
  if (const auto node = ctx.sessions.session_ids->get(session.session_id())) {
    ctx.sessions.table->with_read(*node, [&](const SessionTableEntry& e) {
      if (e.route.addr == addr) out = SessionDestination::of(e);
    });
  }
  return out.value_or(SessionDestination::direct(addr));
}

}  // namespace

std::shared_ptr<ControlSender> transport_control_sender(std::shared_ptr<adapter::Transport> transport) {
  return std::make_shared<TransportControlSender>(std::move(transport));
}

// Each record is a 4-byte little-endian length, then `len` bytes. Example: `add(10)` then `add(6)`
// leave `bytes_` at 24 bytes and `ends_` at {14, 24}. The returned span points into `bytes_`, so a
// later `add` that resizes it invalidates the span.
std::span<uint8_t> ControlRecords::add(size_t len) {
  const size_t at = bytes_.size();
  bytes_.resize(at + 4 + len);
  wire::store_le<uint32_t>(bytes_.data() + at, static_cast<uint32_t>(len));
  ends_.push_back(bytes_.size());
  return std::span<uint8_t>(bytes_.data() + at + 4, len);
}

// With `ends_` {14, 24}, `payload(1, 2)` spans bytes 14 to 24: the second record with its length
// prefix. An index of 0 stands for offset 0.
std::span<const uint8_t> ControlRecords::payload(size_t first, size_t last) const {
  const size_t from = first == 0 ? 0 : ends_[first - 1];
  const size_t to = last == 0 ? 0 : ends_[last - 1];
  return std::span<const uint8_t>(bytes_.data() + from, to - from);
}

void add_gap_records(uint64_t stream_id, uint64_t base, uint64_t missing, std::span<const wire::AckRange> ranges,
                     ControlRecords& requests, ControlRecords& ack_ranges) {
  RetransmitRequest{stream_id, base, missing}.encode(requests.add(RetransmitRequest::kLen).first<RetransmitRequest::kLen>());
  // Without ranges only the retransmit request is added, and `ack_ranges` is left as it was.
  if (ranges.empty()) return;
  const std::vector<uint8_t> record = wire::encode_ack_ranges(stream_id, base, ranges);
  const std::span<uint8_t> out = ack_ranges.add(record.size());
  std::memcpy(out.data(), record.data(), record.size());
}

asio::awaitable<void> send_control_records(const StreamControlContext& ctx, wire::PooledBuilder& builder,
                                           wire::PeerSession& session, const SessionDestination& to,
                                           uint16_t subprotocol, const ControlRecords& records,
                                           ControlKindCounters& counters,
                                           const std::function<void(size_t, size_t)>& sent) {
  size_t first = 0;
  while (first < records.size()) {
    size_t last = first;
    size_t payload = 0;
    // The first record of a packet is always taken, even one alone over `kMaxPayloadLen`, so the
    // outer loop always advances. With 28-byte encoded records, 289 fit (8,092 bytes); a 290th
    // would reach 8,120.
    while (last < records.size() && (last == first || payload + records.encoded_len(last) <= wire::kMaxPayloadLen)) {
      payload += records.encoded_len(last);
      ++last;
    }
    // The sequence is drawn before the send, so a failed send still uses up its number.
    const uint64_t sequence = session.next_control_sequence();
    wire::SharedBytes datagram = wire::PacketBuilder::build_encoded(
        builder, kNoStream, sequence, records.payload(first, last), static_cast<uint16_t>(last - first), 0, subprotocol);
    // A failed send is neither counted nor reported to `sent`; the loop goes on with the next
    // records.
    if (co_await ctx.sender->send(to.frame(std::move(datagram), ctx.node_id), to.addr)) {
      counters.packets.fetch_add(1, std::memory_order_relaxed);
      counters.records.fetch_add(last - first, std::memory_order_relaxed);
      // `sent` gets the index of the packet's first record and the number of records in the
      // packet.
      if (sent) sent(first, last - first);
    }
    first = last;
  }
}

bool session_peer_dead(const StreamControlContext& ctx, const wire::PeerSession& session) {
  const uint64_t now = unix_nanos(ctx.clock->wall());
  const uint64_t heard = session.last_receive_ns();
  // A receive stamp at or after the wall clock, as after a clock step back, counts as alive. This
  // also keeps the unsigned subtraction below from wrapping.
  if (now <= heard) return false;
  // A negative setting is clamped to zero, so any session heard strictly before now counts as
  // dead.
  const Nanos after = std::max(ctx.peer_dead_after, Nanos(0));
  return now - heard >= static_cast<uint64_t>(after.count());
}

bool peer_supports_ack_ranges(const StreamControlContext& ctx, uint64_t session_id) {
  const auto node = ctx.sessions.session_ids->get(session_id);
  // A session id that maps to no node is answered "no" and nothing is cached.
  if (!node) return false;
  const MonoTime now = ctx.clock->now();
  // An answer found on another session of the node says nothing of this one: the node may have
  // come back as another build, or with other settings.
  if (const auto cached = ctx.streams.ack_ranges->get(*node);
      cached && cached->session_id == session_id &&
      (cached->checked > now || now - cached->checked < kAckRangesCacheLifetime)) {
    return cached->supported;
  }
  // A missing lookup slot or an empty one counts as "not announced", and that "no" is cached like
  // a "yes".
  const auto tags = ctx.peer_tags ? ctx.peer_tags->load() : nullptr;
  const bool supported = tags && tags->announces(*node, behavior::kStreamAckRangesFeatureTag);
  ctx.streams.ack_ranges->insert_or_assign(*node, AckRangesAnswer{supported, now, session_id});
  return supported;
}

bool peer_takes_stream_restart(const StreamControlContext& ctx, uint64_t session_id) {
  if (!ctx.use_stream_restart) return false;
  const auto node = ctx.sessions.session_ids->get(session_id);
  if (!node) return false;
  if (ctx.streams.stream_restart->get(*node) == session_id) return true;
  // A "no", or a "yes" of another session of the node, is asked again every time: the peer's
  // announcement may have come (or gone) since.
  const auto tags = ctx.peer_tags ? ctx.peer_tags->load() : nullptr;
  if (!tags || !tags->announces(*node, behavior::kStreamRestartFeatureTag)) return false;
  // The "yes" is now kept for this session and replaces one held for another session of the node.
  ctx.streams.stream_restart->insert_or_assign(*node, session_id);
  return true;
}

asio::awaitable<void> GrantPass::run(const StreamControlContext& ctx) {
  ctx.streams.grants->take(taken_);
  if (taken_.empty()) co_return;
  // Sorting by session pointer makes each session's grants one contiguous run for the grouping
  // loop below.
  std::sort(taken_.begin(), taken_.end(),
            [](const PendingGrant& a, const PendingGrant& b) { return a.session.get() < b.session.get(); });
  // Every taken stream may be queued again by its next receipt.
  for (const PendingGrant& g : taken_) g.stream->clear_grant_pending();

  for (size_t begin = 0; begin < taken_.size();) {
    size_t end = begin + 1;
    while (end < taken_.size() && taken_[end].session == taken_[begin].session) ++end;
    wire::PeerSession& session = *taken_[begin].session;
    const wire::PeerAddr& addr = taken_[begin].addr;
    // For a blocked address the whole run is skipped; its streams' pending flags were already
    // cleared above.
    if (ctx.blocked->contains(addr)) {
      begin = end;
      continue;
    }
    const SessionDestination to = grant_destination(ctx, session, addr);
    // Asked once per session run; every stream in the run uses the same answer.
    const bool ranges_wanted = ctx.use_ack_ranges && peer_supports_ack_ranges(ctx, session.session_id());

    // The buffers are reused across runs and passes, keeping their capacity.
    grants_.clear();
    requests_.clear();
    ranges_.clear();
    granted_.clear();
    for (size_t i = begin; i < end; ++i) {
      wire::StreamEntry& stream = *taken_[i].stream;
      const uint64_t consumed = stream.bytes_consumed();
      // A stream closed since the receipt (a transfer that ended with its last packet, say) still
      // acknowledges what it took: its sender would otherwise go on resending the tail it never
      // heard about, and the receiver would take it for a new stream. Only its gaps go unreported:
      // nothing more is wanted on it.
      const bool open = stream.open();
      // The cumulative ack is read even on a closed stream; the bitmap and ranges are read only on
      // an open one.
      uint64_t ack = 0;
      std::optional<wire::AckBitmap> nack;
      std::vector<wire::AckRange> ranges;
      stream.with_mode([&](wire::ReliabilityMode& m) {
        ack = m.receive_cumulative();
        if (!open) return;
        if (ranges_wanted) ranges = m.ack_ranges(kMaxAckRangesSent);
        nack = m.ack_bitmap();
      });
      // A gap record exists only when the mode returns a bitmap; its point and mask become `base`
      // and `missing`.
      if (nack) add_gap_records(stream.id(), nack->point, nack->mask, ranges, requests_, ranges_);
      CreditGrant{stream.id(), consumed, ack}.encode(grants_.add(CreditGrant::kLen).first<CreditGrant::kLen>());
      // `granted_[k]` matches grant record k, which the `sent` callback below relies on.
      granted_.push_back(&stream);
    }

    // One pooled builder serves all three sends of this session.
    wire::PooledBuilder builder = session.pool().acquire();
    co_await send_control_records(ctx, builder, session, to, kCreditGrantSubprotocol, grants_,
                                  ctx.streams.counters->grants, [&](size_t first, size_t count) {
                                    for (size_t k = first; k < first + count; ++k) {
                                      // Only streams still open when their packet goes out count
                                      // the grant.
                                      if (granted_[k]->open()) granted_[k]->count_grant_sent();
                                    }
                                  });
    // Kinds go out in order (grants, requests, ranges), each in its own packets with its own
    // sequence numbers.
    co_await send_control_records(ctx, builder, session, to, kRetransmitRequestSubprotocol, requests_,
                                  ctx.streams.counters->retransmit_requests);
    co_await send_control_records(ctx, builder, session, to, kAckRangesSubprotocol, ranges_,
                                  ctx.streams.counters->ack_ranges);
    begin = end;
  }
  granted_.clear();
  taken_.clear();
}

asio::awaitable<void> stream_control_sender(StreamControlContext ctx) {
  GrantPass pass;
  for (;;) {
    // The shutdown waiter is made before the check, so a signal set after the check still ends the
    // select.
    auto stop = ctx.shutdown.notified();
    if (ctx.shutdown.is_set()) co_return;
    // With grants already pending, the select also ends after `kGrantPassPeriod`, so they are sent
    // even if no new notification comes.
    if (ctx.streams.grants->size() == 0) {
      // Nothing pending: a grant recorded from now on leaves a permit on the notifier, so the
      // notifier alone wakes the pass and an idle node arms no timer.
      (void)co_await runtime::select(std::move(stop), ctx.streams.grants->notifier().notified());
    } else {
      (void)co_await runtime::select(std::move(stop), ctx.streams.grants->notifier().notified(),
                                     runtime::sleep(kGrantPassPeriod));
    }
    // Checked again after waking, so shutdown ends the task without running another pass.
    if (ctx.shutdown.is_set()) co_return;
    co_await pass.run(ctx);
  }
}

}  // namespace qel::mesh
