#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"

#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/noise_handshake.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qel::mesh {

namespace {

constexpr Nanos kNewPeerAnnouncementDelay = std::chrono::milliseconds(250);

// Whether this node is dialling `peer` now: a dial waits for its reply, or a connect task for the
// peer runs (it holds the dial until its session is installed).
bool dialling(const HandshakeTables& t, uint64_t peer) {
  return t.in_flight->dialling(peer) || t.reconnect->in_flight(peer);
}

std::weak_ptr<MeshNode> self_of(const HandshakeTables& t) {
  if (!t.self_reference) return {};
  const std::weak_ptr<MeshNode>* self = t.self_reference->get();
  return self ? *self : std::weak_ptr<MeshNode>{};
}

asio::awaitable<void> delayed_announcement(std::weak_ptr<MeshNode> node, uint64_t peer,
                                           std::shared_ptr<PeerAnnouncementHooks> hooks) {
  co_await runtime::sleep(kNewPeerAnnouncementDelay);
  std::shared_ptr<MeshNode> held = node.lock();
  if (!held) co_return;
  const auto since_epoch = runtime::Runtime::current().clock().wall().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  co_await hooks->announce_to_peer(std::move(held), peer, secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

}  // namespace

bool finish_dial(std::span<const uint8_t> message, const wire::RouteHeader& route, InFlightHandshakes& in_flight) {
  const uint64_t key = route.source;
  auto dial = in_flight.peek(key);
  if (!dial) return false;
  if (!dial->state.read_message(message)) return false;  // not its reply: the dial stays
  auto keys = std::move(dial->state).into_session_keys();
  auto pending = in_flight.take(key, dial->attempt);
  if (!pending) return true;  // the dial ended meanwhile; the reply changes nothing
  HandshakeReply outcome = keys ? HandshakeReply(HandshakeOutcome{std::move(*keys), route.hop_count})
                                : HandshakeReply(Err{std::move(keys.error())});
  (void)std::move(pending->reply).send(std::move(outcome));  // the dial may have gone: discarded
  return true;
}

std::optional<HandshakeAnswer> answer_handshake(std::span<const uint8_t> message, const wire::RouteHeader& route,
                                                const wire::PeerAddr& source, const HandshakeTables& t) {
  if (!t.noise_static || message.size() < kEphemeralKeyLen) return std::nullopt;
  const wire::Prologue prologue = wire::handshake_prologue(route.source, t.node_id);
  auto responder = wire::NoiseHandshake::responder(t.mesh_psk, *t.noise_static, prologue);
  if (!responder) return std::nullopt;
  EphemeralKey ephemeral{};
  std::copy_n(message.begin(), kEphemeralKeyLen, ephemeral.begin());
  const auto payload = responder->read_message(message);
  if (!payload || payload->size() < kHandshakePayloadLen) return std::nullopt;
  const uint64_t initiator = wire::load_le<uint64_t>(payload->data());
  if (source_hint(initiator) != route.source || initiator == t.node_id) return std::nullopt;
  auto second = responder->write_message({});
  if (!second) return std::nullopt;
  auto keys = std::move(*responder).into_session_keys();
  if (!keys) return std::nullopt;

  wire::SharedBytes reply = handshake_datagram(t.node_id, initiator, *second);
  // A handshake that came straight is answered where the initiator sent it from.
  std::optional<wire::PeerAddr> to;
  if (route.hop_count != 0) to = t.install.addresses.book->best_addr(initiator);
  // Of two nodes dialling each other, the lower id's dial completes: the lower one answers no
  // first message of a peer it is dialling (asked under the peer's stripe, see connect_scheduler).
  const auto yield_to_own_dial = [&] { return t.node_id < initiator && dialling(t, initiator); };
  auto guard =
      install_session(t.install, initiator, source, route.hop_count, *keys, ephemeral, yield_to_own_dial);
  if (!guard) return std::nullopt;
  return HandshakeAnswer{std::move(reply), to.value_or(source), std::move(*guard), initiator, route.hop_count == 0};
}

void complete_handshake(std::span<const uint8_t> message, const wire::RouteHeader& route, const wire::PeerAddr& source,
                        const HandshakeTables& t, std::shared_ptr<adapter::Transport> transport) {
  if (finish_dial(message, route, *t.in_flight)) return;
  auto answer = answer_handshake(message, route, source, t);
  if (!answer) return;
  runtime::spawn_detached(
      post_handshake_task(std::move(*answer), std::move(transport), self_of(t), t.announcements->get()));
}

asio::awaitable<void> post_handshake_task(HandshakeAnswer answer, std::shared_ptr<adapter::Transport> transport,
                                          std::weak_ptr<MeshNode> node, std::shared_ptr<PeerAnnouncementHooks> hooks) {
  auto sent = co_await transport->send_to(answer.reply, answer.to);
  if (!sent) co_return;  // the armed guard undoes the install
  answer.guard.disarm();
  announce_to_new_peer(node, answer.peer, hooks);
  if (!answer.direct) co_return;
  if (std::shared_ptr<MeshNode> held = node.lock()) co_await hooks->sync_announcements_to_peer(std::move(held), answer.peer);
}

void announce_to_new_peer(std::weak_ptr<MeshNode> node, uint64_t peer, std::shared_ptr<PeerAnnouncementHooks> hooks) {
  if (node.expired()) return;
  runtime::spawn_detached(delayed_announcement(std::move(node), peer, std::move(hooks)));
}

void SessionHandshakes::complete_handshake(wire::ParsedPacket packet, const wire::RouteHeader& route,
                                           const wire::PeerAddr& source, const PacketContext& packet_ctx) {
  mesh::complete_handshake(packet.payload.span(), route, source, tables_, packet_ctx.transport);
}

}  // namespace qel::mesh
