/*
 * Dials a peer with the Noise handshake. `start_dial` writes the first message and registers the
 * dial in the in-flight table. `connect_via` sends that message to the given address and waits for
 * the reply the receive path delivers through the registered one-shot channel. Send failures,
 * timeouts, receive errors, failed handshakes and giving way each remove the in-flight entry
 * through the guard, so a later dial to the peer can register.
 */
#include "src/adapter/qel/mesh/sessions/connect_via.hpp"

#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/crypto/noise_handshake.hpp"

#include <fmt/format.h>

#include <utility>

namespace qel::mesh {

namespace {

// How often a dial checks whether it should give way; a shorter period notices a shared session
// sooner at the cost of more wake-ups.
constexpr Nanos kGivesWayPoll = std::chrono::milliseconds(50);

adapter::AdapterError connection(std::string text) { return adapter::AdapterError::connection(std::move(text)); }
adapter::AdapterError fatal(std::string text) { return adapter::AdapterError::fatal(std::move(text)); }

// A dial registered under its key, with the datagram of its first message still to send.
struct StartedDial {
  InFlightGuard guard;
  wire::SharedBytes datagram;
};

Result<StartedDial, adapter::AdapterError> start_dial(const DialContext& ctx, const std::array<uint8_t, 32>& peer_static,
                                                      uint64_t peer) {
  using R = Result<StartedDial, adapter::AdapterError>;
  // The prologue binds the handshake to both node ids, so the peer's side must derive the same
  // one.
  const wire::Prologue prologue = wire::handshake_prologue(ctx.node_id, peer);
  auto initiator = wire::NoiseHandshake::initiator(ctx.mesh_psk, peer_static, prologue);
  if (!initiator) return R(Err{fatal(fmt::format("handshake init failed: {}", initiator.error().text()))});
  const auto payload = handshake_payload(ctx.node_id);
  auto first = initiator->write_message(payload);
  if (!first) return R(Err{connection(fmt::format("write_message failed: {}", first.error().text()))});

  auto [reply_tx, reply_rx] = runtime::oneshot::channel<HandshakeReply>();
  // The initiator state and the reply sender move into the in-flight table, where the reply is
  // delivered; only the receiver stays with the guard.
  const auto attempt =
      ctx.in_flight->register_dial(peer, std::move(*initiator), std::move(reply_tx), peer_static, ctx.traits);
  if (!attempt) {
    return R(Err{connection(fmt::format("connect_via: handshake already in flight for peer 0x{:x}", peer))});
  }
  return R(StartedDial{InFlightGuard(ctx.in_flight, handshake_key(peer), *attempt, std::move(reply_rx)),
                       handshake_datagram(ctx.node_id, peer, *first)});
}

}  // namespace

asio::awaitable<DialResult> connect_via(DialContext ctx, std::array<uint8_t, 32> peer_static, uint64_t peer,
                                        wire::PeerAddr addr) {
  auto started = start_dial(ctx, peer_static, peer);
  if (!started) co_return DialResult(Err{std::move(started.error())});
  InFlightGuard& guard = started->guard;

  auto sent = co_await ctx.transport->send_to(std::move(started->datagram), addr);
  // A dial whose first message never left frees its slot at once instead of holding it until the
  // timeout.
  if (!sent) {
    guard.remove_entry();
    co_return DialResult(Err{connection(fmt::format("send failed: {}", sent.error().text()))});
  }

  runtime::Runtime& rt = runtime::Runtime::current();
  const MonoTime deadline = deadline_after(rt.clock().now(), ctx.handshake_timeout.to_nanos());
  // The reply is polled before the timer: a reply ready at the deadline wins. A dial that may give
  // way to a session the peer shows it holds wakes every `kGivesWayPoll` to ask.
  std::optional<Result<HandshakeReply, runtime::oneshot::RecvError>> got;
  while (!got) {
    const MonoTime now = rt.clock().now();
    // Poll only while more than one period remains: with 120 ms left, the dial wakes at 50 and 100
    // ms, then sleeps the last 20 ms to the deadline.
    const bool poll = ctx.gives_way_to && deadline - now > kGivesWayPoll;
    auto woke = co_await runtime::select_biased(guard.reply().recv(),
                                                runtime::sleep_until(poll ? now + kGivesWayPoll : deadline));
    if (woke.index() == 0) {
      got.emplace(std::move(std::get<0>(woke)));
      continue;
    }
    // The timer that fired was the deadline itself, not a poll.
    if (!poll) {
      guard.remove_entry();
      co_return DialResult(Err{connection("handshake timeout")});
    }
    // With no session named, the loop simply sleeps again.
    const std::optional<uint64_t> shared = ctx.gives_way_to();
    // A reply read meanwhile took the entry: the dial ends with it instead (it comes at once).
    if (shared && guard.remove_entry()) {
      co_return DialResult(DialEnd(GaveWay{*shared}));
    }
  }
  auto& received = *got;
  // A receive error means no reply will arrive on the channel.
  if (!received) {
    guard.remove_entry();
    co_return DialResult(Err{connection("handshake channel dropped")});
  }
  HandshakeReply& reply = *received;
  if (!reply) {
    guard.remove_entry();
    co_return DialResult(Err{fatal(fmt::format("handshake failed: {}", reply.error().text()))});
  }
  if (HandshakeOutcome* outcome = std::get_if<HandshakeOutcome>(&*reply)) co_return DialResult(DialEnd(std::move(*outcome)));
  if (const GaveWay* gave_way = std::get_if<GaveWay>(&*reply)) co_return DialResult(DialEnd(*gave_way));
  // A reply that is neither an outcome nor a give-way ends the dial as superseded.
  co_return DialResult(Err{connection("handshake superseded")});
}

}  // namespace qel::mesh
