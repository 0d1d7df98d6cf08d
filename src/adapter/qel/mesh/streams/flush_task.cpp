#include "src/adapter/qel/mesh/streams/flush_task.hpp"

#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/packet_builder.hpp"

#include <optional>

namespace qel::mesh {

asio::awaitable<void> FlushPass::run(const StreamControlContext& ctx) {
  work_left_ = false;
  gaps_left_ = false;
  entries_.clear();
  ctx.sessions.table->for_each([&](const auto&, const SessionTableEntry& e) { entries_.push_back(e); });
  for (const SessionTableEntry& entry : entries_) co_await flush_session(ctx, entry);
  entries_.clear();
}

asio::awaitable<void> FlushPass::flush_session(const StreamControlContext& ctx, const SessionTableEntry& entry) {
  wire::PeerSession& session = *entry.session;
  const SessionDestination to = SessionDestination::of(entry);
  streams_.clear();
  session.streams().snapshot_streams(streams_);
  std::optional<wire::PooledBuilder> builder;
  auto pooled = [&]() -> wire::PooledBuilder& {
    if (!builder) builder.emplace(session.pool().acquire());
    return *builder;
  };

  // Whether the peer hears where a stream starts again after a give-up (looked up when needed).
  std::optional<bool> restart_told;
  auto takes_restart = [&] {
    if (!restart_told) restart_told = peer_takes_stream_restart(ctx, session.session_id());
    return *restart_told;
  };

  // Timeouts.
  due_.clear();
  const bool peer_dead = session_peer_dead(ctx, session);
  bool in_flight = false;
  for (const auto& stream : streams_) {
    // Packets are given up only while the peer is dead; the restart's start flag only for a peer
    // that takes it.
    for (wire::SentPacket& p : stream->collect_due(peer_dead, peer_dead && takes_restart())) due_.push_back(std::move(p));
    stream->with_mode([&](wire::ReliabilityMode& m) {
      if (m.has_in_flight()) work_left_ = in_flight = true;
      if (m.has_receive_gaps()) work_left_ = gaps_left_ = true;
    });
  }
  // Asked while the peer lives and packets are out (a dead peer's announcements leave the index,
  // and only such packets are ever given up): the answer is kept for the session.
  if (in_flight && !peer_dead) (void)takes_restart();
  for (const wire::SentPacket& p : due_) {
    wire::SharedBytes datagram = wire::PacketBuilder::rebuild(pooled(), p);
    if (co_await ctx.sender->send(to.frame(std::move(datagram), ctx.node_id), to.addr)) {
      ctx.streams.counters->retransmitted.fetch_add(1, std::memory_order_relaxed);
    }
  }
  due_.clear();

  // Streams given up: a peer that takes the restart record hears where the stream starts again,
  // until its receive point is there; any other peer gets the plain 8-byte reset, once.
  resets_.clear();
  auto add_reset = [&](uint64_t id) { StreamReset{id}.encode(resets_.add(StreamReset::kLen).first<StreamReset::kLen>()); };
  const MonoTime now = ctx.clock->now();
  for (const auto& stream : streams_) {
    const bool gave_up = stream->with_mode([](wire::ReliabilityMode& m) { return m.take_abandoned(); });
    const uint64_t point = stream->restart_point();
    if (!gave_up && point == 0) continue;
    if (!takes_restart()) {
      if (gave_up) add_reset(stream->id());
      continue;
    }
    const bool there = stream->with_mode(
        [&](wire::ReliabilityMode& m) { return m.highest_cumulative_ack().value_or(0) >= point; });
    if (there) continue;
    work_left_ = true;
    if (stream->restart_tell_due(now, gave_up)) {
      StreamRestart{stream->id(), point}.encode(resets_.add(StreamRestart::kLen).first<StreamRestart::kLen>());
    }
  }
  for (uint64_t id : session.streams().take_pending_resets()) add_reset(id);
  if (!resets_.empty()) {
    co_await send_control_records(ctx, pooled(), session, to, kStreamResetSubprotocol, resets_,
                                  ctx.streams.counters->resets);
  }

  // Gap reports.
  requests_.clear();
  ranges_.clear();
  std::optional<bool> ranges_wanted;
  for (const auto& stream : streams_) {
    if (!stream->with_mode([](wire::ReliabilityMode& m) { return m.has_receive_gaps(); })) continue;
    if (!ranges_wanted) ranges_wanted = ctx.use_ack_ranges && peer_supports_ack_ranges(ctx, session.session_id());
    std::optional<wire::AckBitmap> nack;
    std::vector<wire::AckRange> ranges;
    stream->with_mode([&](wire::ReliabilityMode& m) {
      nack = m.ack_bitmap();
      if (nack && *ranges_wanted) ranges = m.ack_ranges(kMaxAckRangesSent);
    });
    if (nack) add_gap_records(stream->id(), nack->point, nack->mask, ranges, requests_, ranges_);
  }
  if (!requests_.empty()) {
    co_await send_control_records(ctx, pooled(), session, to, kRetransmitRequestSubprotocol, requests_,
                                  ctx.streams.counters->retransmit_requests);
  }
  if (!ranges_.empty()) {
    co_await send_control_records(ctx, pooled(), session, to, kAckRangesSubprotocol, ranges_,
                                  ctx.streams.counters->ack_ranges);
  }
  streams_.clear();
}

asio::awaitable<void> flush_task(StreamControlContext ctx) {
  FlushPass pass;
  for (;;) {
    // A short period after a wake from rest (the wake may be a hold behind a gap) and while a gap
    // is open; the long one while only sent packets wait for their acknowledgements.
    bool short_period = pass.gaps_left();
    if (!pass.work_left() && ctx.streams.flush) {
      // At rest until something is sent reliably or held behind a gap.
      auto stop = ctx.shutdown.notified();
      if (ctx.shutdown.is_set()) co_return;
      (void)co_await runtime::select(std::move(stop), ctx.streams.flush->woken());
      short_period = true;
    }
    auto stop = ctx.shutdown.notified();
    if (ctx.shutdown.is_set()) co_return;
    (void)co_await runtime::select(std::move(stop), runtime::sleep(short_period ? kGapReportPeriod : kFlushPeriod));
    if (ctx.shutdown.is_set()) co_return;
    if (ctx.streams.flush) ctx.streams.flush->begin_pass();
    co_await pass.run(ctx);
  }
}

}  // namespace qel::mesh
