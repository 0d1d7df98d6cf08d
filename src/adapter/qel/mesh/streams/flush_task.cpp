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

  // Timeouts.
  due_.clear();
  const bool peer_dead = session_peer_dead(ctx, session);
  for (const auto& stream : streams_) {
    stream->with_mode([&](wire::ReliabilityMode& m) {
      for (wire::SentPacket& p : m.collect_due(peer_dead)) due_.push_back(std::move(p));
      if (m.has_in_flight()) work_left_ = true;
      if (m.has_receive_gaps()) work_left_ = gaps_left_ = true;
    });
  }
  for (const wire::SentPacket& p : due_) {
    wire::SharedBytes datagram = wire::PacketBuilder::rebuild(pooled(), p);
    if (co_await ctx.sender->send(to.frame(std::move(datagram), ctx.node_id), to.addr)) {
      ctx.streams.counters->retransmitted.fetch_add(1, std::memory_order_relaxed);
    }
  }
  due_.clear();

  // Streams given up.
  resets_.clear();
  restarted_.clear();
  auto add_reset = [&](uint64_t id) { StreamReset{id}.encode(resets_.add(StreamReset::kLen).first<StreamReset::kLen>()); };
  for (const auto& stream : streams_) {
    if (!stream->with_mode([](wire::ReliabilityMode& m) { return m.take_abandoned(); })) continue;
    add_reset(stream->id());
    restarted_.push_back(stream);
  }
  for (uint64_t id : session.streams().take_pending_resets()) add_reset(id);
  if (!resets_.empty()) {
    co_await send_control_records(ctx, pooled(), session, to, kStreamResetSubprotocol, resets_,
                                  ctx.streams.counters->resets);
  }
  // The peer starts such a stream over at 0 on the reset, and waits for a packet flagged as the
  // start; the next one sent after the reset is (whether or not the reset reached it).
  for (const auto& stream : restarted_) stream->start_again();
  restarted_.clear();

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
