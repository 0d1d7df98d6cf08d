#include "src/adapter/qel/mesh/streams/stream_send.hpp"

#include "src/adapter/qel/mesh/streams/direct_batch.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace qel::mesh {

namespace {

using wire::kMaxU64;

using Kind = StreamSendError::Kind;
using SendStatus = Status<StreamSendError>;

// Packets one call queues for the router before it gives its worker up once.
constexpr uint32_t kRouterHandOffStreak = 8;

StreamSendError error(Kind k) { return StreamSendError::of(k); }

uint32_t datagram_charge(size_t payload_len) {
  return static_cast<uint32_t>(std::min<uint64_t>(payload_len + kSealOverhead, std::numeric_limits<uint32_t>::max()));
}

// What one call sends on.
struct Call {
  const StreamSendContext& ctx;
  const StreamHandle& handle;
  std::shared_ptr<wire::PeerSession> session;
  std::shared_ptr<wire::StreamEntry> stream;
  wire::PeerAddr to;
  std::shared_ptr<adapter::StreamQueue> queue;  // the router path's
  std::optional<wire::PooledBuilder> builder;
  std::optional<DirectBatch> batch;  // the direct path's, to a direct address
  uint8_t flags = 0;
  bool reliable = false;
  bool progress = false;  // a packet of this call went out
  uint32_t queued = 0;    // packets this call put in the router queue

  Call(const StreamSendContext& c, const StreamHandle& h, std::shared_ptr<wire::PeerSession> s,
       std::shared_ptr<wire::StreamEntry> e, wire::PeerAddr a)
      : ctx(c), handle(h), session(std::move(s)), stream(std::move(e)), to(std::move(a)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// Ends after the current back-off, or earlier when a peer's grant arrives and `ready` holds; fails
// once the packet's send budget is spent. The back-off then doubles, up to 200 ms.
template <typename Ready>
asio::awaitable<bool> wait_for_stream_credit(const StreamSendContext& ctx, MonoTime budget_end, Nanos& backoff,
                                             Ready&& ready) {
  if (ctx.clock->now() >= budget_end) co_return false;
  auto granted = ctx.credit->notified();
  if (!ready()) (void)co_await runtime::select(std::move(granted), runtime::sleep(backoff));
  backoff = std::min(backoff * 2, kStreamMaxBackoff);
  co_return true;
}

// Hands a built datagram on: into the stream's router queue without waiting, or to the transport.
asio::awaitable<SendStatus> hand_off(Call& call, wire::SharedBytes datagram) {
  if (call.queue) {
    adapter::RouterItem item{std::move(datagram), call.to};
    if (!call.ctx.router->queues().push(*call.queue, item)) co_return error(Kind::Backpressure);
    co_return Unit{};
  }
  auto sent = co_await call.ctx.transport->send_to(std::move(datagram), call.to);
  if (!sent) co_return StreamSendError::failed(fmt::format("send failed: {}", sent.error().text()));
  co_return Unit{};
}

// A reliable packet's payload, kept in the clear for resends: a reusable block, so that a steady
// stream allocates nothing for it.
wire::SharedBytes encoded_payload(wire::EventList events, size_t payload_len) {
  wire::SharedBytes payload = wire::SharedBytes::reusable(payload_len);
  wire::encode_events(events, payload.mutable_span());
  return payload;
}

// Sends what the call's batch holds; the packets the kernel took count as progress, and the flush
// task learns of their records.
asio::awaitable<SendStatus> flush_batch(Call& call) {
  if (!call.batch || call.batch->empty()) co_return Unit{};
  auto flushed = co_await call.batch->flush(*call.ctx.transport, call.to.socket_addr(), *call.stream);
  if (!flushed) co_return StreamSendError::failed(fmt::format("send failed: {}", flushed.error().text()));
  call.progress = true;
  if (call.reliable && call.ctx.flush) call.ctx.flush->poke();  // the batch recorded what it sent
  co_return Unit{};
}

// The direct path without waiting: reserves credit for one packet of `events`, builds it and adds
// it to the call's batch. False (nothing changed) when the stream lacks credit or the reservation
// failed; the caller then takes the waiting path, which reports why.
bool try_batch_packet(Call& call, wire::EventList events) {
  const size_t payload_len = wire::encoded_events_len(events);
  const uint32_t bytes = datagram_charge(payload_len);
  if (call.stream->credit_window() != 0 && call.stream->credit_available() < bytes) return false;
  auto reserved = wire::reserve_stream_credit(call.session->streams_ptr(), call.handle.stream_id, call.handle.session_id,
                                              call.handle.generation, bytes, 1, (call.flags & wire::FLAG_RELIABLE) != 0);
  if (!reserved) return false;  // nothing was taken
  const uint64_t sequence = reserved->first_sequence;
  uint8_t flags = call.flags;
  if ((flags & wire::FLAG_RELIABLE) && call.stream->reliable_start() == sequence) flags |= wire::FLAG_RELIABLE_START;
  std::optional<wire::SentPacket> record;
  wire::SharedBytes datagram;
  if (call.reliable) {
    // Sealed from the payload the record keeps, while its bytes are still in the cache.
    wire::SharedBytes payload = encoded_payload(events, payload_len);
    datagram = wire::PacketBuilder::build_encoded(*call.builder, call.handle.stream_id, sequence, payload.span(),
                                                  static_cast<uint16_t>(events.size()), flags);
    if (flags & wire::FLAG_RELIABLE) {
      record = wire::SentPacket{sequence, call.handle.stream_id, std::move(payload), static_cast<uint16_t>(events.size()),
                                flags};
    }
  } else {
    datagram = wire::PacketBuilder::build(*call.builder, call.handle.stream_id, sequence, events, flags);
  }
  call.batch->add(std::move(datagram), std::move(reserved->guard), std::move(record));
  return true;
}

// One batch of events as one packet, waiting for credit or room as needed.
asio::awaitable<SendStatus> send_stream_packet(Call& call, wire::EventList events) {
  // Packets held for the kernel go first: they come before this one, and the grant this may wait
  // for answers them.
  if (auto flushed = co_await flush_batch(call); !flushed) co_return flushed;
  const StreamSendContext& ctx = call.ctx;
  const size_t payload_len = wire::encoded_events_len(events);
  const uint32_t bytes = datagram_charge(payload_len);
  const MonoTime budget_end = ctx.clock->now() + kStreamSendBudget;
  Nanos backoff = kStreamFirstBackoff;
  auto credit_ready = [&] {
    return call.stream->credit_window() == 0 || call.stream->credit_available() >= bytes;
  };

  // A reliable packet keeps its payload in the clear for resends and is sealed from it.
  wire::SharedBytes payload;
  if (call.reliable) payload = encoded_payload(events, payload_len);

  for (;;) {
    auto reserved = wire::reserve_stream_credit(call.session->streams_ptr(), call.handle.stream_id,
                                                call.handle.session_id, call.handle.generation, bytes, 1,
                                                (call.flags & wire::FLAG_RELIABLE) != 0);
    if (!reserved) {
      switch (reserved.error()) {
        case wire::ReserveStatus::kSessionReplaced:
          co_return error(Kind::SessionReplaced);
        case wire::ReserveStatus::kNoSuchStream:
          co_return error(Kind::NotConnected);
        case wire::ReserveStatus::kNotEnoughCredit:
          break;
      }
      if (!call.progress) co_return error(Kind::Backpressure);
      if (!co_await wait_for_stream_credit(ctx, budget_end, backoff, credit_ready)) {
        co_return StreamSendError::failed(std::string(kCreditStalledText));
      }
      continue;
    }

    const uint64_t sequence = reserved->first_sequence;
    uint8_t flags = call.flags;
    if ((flags & wire::FLAG_RELIABLE) && call.stream->reliable_start() == sequence) flags |= wire::FLAG_RELIABLE_START;
    wire::SharedBytes datagram =
        call.reliable ? wire::PacketBuilder::build_encoded(*call.builder, call.handle.stream_id, sequence, payload.span(),
                                                           static_cast<uint16_t>(events.size()), flags)
                      : wire::PacketBuilder::build(*call.builder, call.handle.stream_id, sequence, events, flags);

    SendStatus handed = co_await hand_off(call, std::move(datagram));
    if (handed) {
      reserved->guard.disarm();
      if (flags & wire::FLAG_RELIABLE) {
        wire::SentPacket record{sequence, call.handle.stream_id, payload, static_cast<uint16_t>(events.size()), flags};
        if (call.stream->open() && call.stream->record_sent(std::move(record)) && ctx.credit) ctx.credit->notify_waiters();
        if (call.ctx.flush) call.ctx.flush->poke();
      }
      call.progress = true;
      // The router may share this worker: let it take what is queued now and then, so that the
      // peer starts on the first packets while the rest are sealed.
      if (call.queue && ++call.queued % kRouterHandOffStreak == 0) co_await runtime::yield_now();
      co_return Unit{};
    }
    release_stream_credit(reserved->guard);
    if (handed.error().kind != Kind::Backpressure) co_return handed;
    if (!call.progress) co_return handed;
    auto queue_ready = [&] { return call.queue->approx_len() < ctx.router->queues().capacity(); };
    if (!co_await wait_for_stream_credit(ctx, budget_end, backoff, queue_ready)) {
      co_return StreamSendError::failed(std::string(kCreditStalledText));
    }
  }
}

// The credit the first packet of `events` is charged.
uint32_t first_packet_charge(wire::EventList events) {
  size_t bytes = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const size_t cost = events[i].size() + 4;
    if (i > 0 && bytes + cost > wire::kMaxPayloadLen) break;
    bytes += cost;
  }
  return datagram_charge(bytes);
}

// Whether a send on the handle's stream might get through now: the stream has credit for the
// call's first packet (or no credit accounting) and room in its window.
bool stream_ready(const StreamSendContext& ctx, const StreamHandle& handle, wire::EventList events) {
  std::shared_ptr<wire::PeerSession> session;
  ctx.sessions->with_read(handle.peer, [&](const SessionTableEntry& e) { session = e.session; });
  if (!session) return false;
  const auto stream = session->streams().find_stream(handle.stream_id);
  if (!stream || stream->generation() != handle.generation) return false;
  if (stream->credit_window() != 0 && stream->credit_available() < first_packet_charge(events)) return false;
  return stream->with_mode([](wire::ReliabilityMode& m) { return m.can_send(); });
}

}  // namespace

std::string StreamSendError::text() const {
  switch (kind) {
    case Kind::Backpressure: return "stream backpressure: queue full";
    case Kind::NotConnected: return "stream not connected";
    case Kind::SessionReplaced: return "stream's session has been replaced by a successor";
    case Kind::EventTooLarge: return fmt::format("stream event of {} bytes exceeds the {}-byte per-event limit", size, max);
    case Kind::Failed: return message;
    case Kind::PeerBlocked: return peer_blocked_error().message;
  }
  return "stream error";
}

adapter::AdapterError StreamSendError::adapter_error() const {
  if (kind == Kind::PeerBlocked) return peer_blocked_error();
  return adapter::AdapterError::connection(text());
}

Result<StreamHandle, adapter::AdapterError> open_stream(const StreamSendContext& ctx, uint64_t peer,
                                                        uint64_t stream_id, const StreamConfig& config) {
  std::shared_ptr<wire::PeerSession> session;
  ctx.sessions->with_read(peer, [&](const SessionTableEntry& e) { session = e.session; });
  if (!session) {
    return Err{adapter::AdapterError::connection(fmt::format("open_stream: no session for peer {:#x}", peer))};
  }
  wire::StreamTable& table = session->streams();
  const uint64_t generation = table.open_stream_entry(stream_id, config.reliable != 0, config.weight, config.window);
  const uint64_t weight = std::max<uint64_t>(config.weight, 1);
  adapter::RouterQueues& queues = ctx.router->queues();
  if (auto queue = queues.find(stream_id)) {
    queue->set_weight(weight);
  } else {
    queues.stream_queue(stream_id, weight);
  }
  if (table.stream_count() > ctx.max_streams_per_session) {
    table.sweep_idle_streams(wire::StreamTable::kUnboundedTimeout, ctx.max_streams_per_session);
    if (ctx.flush) ctx.flush->poke();  // a swept stream may owe its peer a reset
  }
  return StreamHandle{peer, session->session_id(), stream_id, generation, config};
}

uint64_t count_stream_packets(wire::EventList events) {
  uint64_t total = 0;
  uint64_t count = 0;
  for (const auto& event : events) {
    const uint64_t cost = event.size() + 4;
    if (total != 0 && total + cost > wire::kMaxPayloadLen) {
      ++count;
      total = cost;
    } else {
      total += cost;
    }
  }
  return total != 0 ? count + 1 : count;
}

asio::awaitable<Status<StreamSendError>> stream_send_once(StreamSendContext ctx, StreamHandle handle,
                                                          wire::EventList events) {
  for (const auto& event : events) {
    if (event.size() > kMaxSingleEvent) co_return StreamSendError::event_too_large(event.size());
  }
  std::optional<SessionTableEntry> entry = ctx.sessions->get(handle.peer);
  if (!entry) co_return error(Kind::NotConnected);
  if (entry->session->session_id() != handle.session_id) co_return error(Kind::SessionReplaced);
  if (ctx.blocked->contains(entry->route.addr)) co_return error(Kind::PeerBlocked);

  auto stream = entry->session->streams().find_stream(handle.stream_id);
  if (!stream || stream->generation() != handle.generation) co_return error(Kind::NotConnected);
  Call call(ctx, handle, entry->session, std::move(stream), entry->route.addr);
  call.reliable = handle.config.reliable != 0 || call.stream->reliable_start().has_value();
  const uint64_t needed = count_stream_packets(events);
  if (call.reliable) {
    const bool room = call.stream->with_mode([&](wire::ReliabilityMode& m) {
      const auto allowance = m.send_allowance();
      return m.can_send() && (!allowance || *allowance >= needed);
    });
    if (!room) co_return error(Kind::Backpressure);
    call.flags = wire::FLAG_RELIABLE;
  } else {
    call.flags = handle.config.high_flag != 0 ? wire::FLAG_STREAM_OPTION : 0;
  }
  if (events.empty()) co_return Unit{};

  call.builder.emplace(call.session->pool().acquire());
  if (handle.config.use_router != 0) {
    call.queue = ctx.router->queues().stream_queue(handle.stream_id, 1);
  } else if (call.to.is_direct()) {
    call.batch.emplace(ctx.transport->native_handle());
  }
  // A packet goes into the batch when credit is at hand; otherwise the batch leaves and the packet
  // takes the waiting path. A full batch leaves at once, the rest when the call ends. A call that
  // will run out of credit sends a segmented message's worth as soon as it is held: the peer's
  // grant answers those packets, and it comes sooner when they leave before the rest are sealed.
  uint64_t charge_left = 0;  // what the call's packets not yet held will be charged, roughly
  if (call.batch && call.stream->credit_window() != 0) {
    for (const auto& event : events) charge_left += event.size() + 4;
    charge_left += needed * kSealOverhead;
  }
  size_t first = 0;
  while (first < events.size()) {
    size_t end = first;
    size_t packet_bytes = 0;
    while (end < events.size() && (end == first || packet_bytes + events[end].size() + 4 <= wire::kMaxPayloadLen)) {
      packet_bytes += events[end].size() + 4;
      ++end;
    }
    const wire::EventList packet = events.subspan(first, end - first);
    first = end;
    charge_left -= std::min<uint64_t>(charge_left, packet_bytes + kSealOverhead);
    if (call.batch && try_batch_packet(call, packet)) {
      const bool short_of_credit = charge_left > call.stream->credit_available();
      if (call.batch->full() || (short_of_credit && call.batch->size() >= adapter::kMaxSegments)) {
        if (auto flushed = co_await flush_batch(call); !flushed) co_return flushed;
      }
      continue;
    }
    if (auto sent = co_await send_stream_packet(call, packet); !sent) co_return sent;
  }
  co_return co_await flush_batch(call);
}

asio::awaitable<Status<StreamSendError>> send_on_stream(StreamSendContext ctx, StreamHandle handle,
                                                        wire::EventList events, uint64_t retries) {
  const uint64_t attempts = retries == kMaxU64 ? kMaxU64 : retries + 1;
  Nanos backoff = kStreamFirstBackoff;
  for (uint64_t attempt = 1;; ++attempt) {
    SendStatus sent = co_await stream_send_once(ctx, handle, events);
    if (sent || sent.error().kind != Kind::Backpressure) co_return sent;
    auto granted = ctx.credit->notified();
    if (!stream_ready(ctx, handle, events)) (void)co_await runtime::select(std::move(granted), runtime::sleep(backoff));
    backoff = std::min(backoff * 2, kStreamMaxBackoff);
    if (attempt >= attempts) co_return sent;
  }
}

}  // namespace qel::mesh
