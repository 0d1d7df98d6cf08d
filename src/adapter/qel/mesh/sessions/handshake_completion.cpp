#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/sessions/new_session_announcements.hpp"
#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/noise_handshake.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace qel::mesh {

namespace {

constexpr Nanos kNewPeerAnnouncementDelay = std::chrono::milliseconds(250);

// Request ids of the probes' challenge requests (the answers are not matched to them).
std::atomic<uint64_t> g_probe_requests{1};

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
                                                const wire::PeerAddr& source, const HandshakeTables& t,
                                                std::optional<ProbeStart>* probe) {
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
  // first message of a peer while a dial of its own outranks it (asked under the peer's stripe,
  // see connect_scheduler). A dial that cannot complete (a redial of the way back, a key the peer's
  // present run may not hold) does not, so a restarted peer is answered at once.
  const auto yield_to_own_dial = [&] { return t.node_id < initiator && t.in_flight->outranking_dial(initiator); };
  // A session of the initiator's node that looks live: is its peer there? (takeover_probe.hpp)
  std::optional<std::array<uint8_t, 32>> known_key = t.in_flight->dial_key(initiator);
  const bool key_announced = !known_key;
  if (!known_key) known_key = t.announcements->get()->peer_noise_key(initiator);
  std::optional<TakeoverProbes::Verdict> verdict;
  std::optional<ProbeStart> started;
  const auto take_over = [&](const SessionTableEntry& e) {
    if (!t.probes) return false;
    const uint64_t now_ns = unix_nanos(t.install.clock->wall());
    std::optional<std::array<uint8_t, 32>> key = known_key;
    // An announced key that the session this node's own dial replaced was made with is older than
    // that dial (which went to the key this node was told: a restarted peer whose new announcement
    // has not come yet), so it says nothing of the session now held.
    if (key_announced && key && !e.remote_static_unknown() && *key != e.remote_static) {
      const std::optional<StandbySession> replaced = t.install.sessions.standby->of_peer(initiator);
      if (replaced && replaced->entry.remote_static == *key) key.reset();
    }
    verdict = t.probes->judge(initiator, e, now_ns, key);
    if (*verdict == TakeoverProbes::Verdict::Probe) {
      started = ProbeStart{SessionRef{initiator, e.session->session_id()}, e.session, e.route.addr,
                           e.session->receipts()};
    }
    return *verdict == TakeoverProbes::Verdict::Replace;
  };
  auto guard = install_session(t.install, initiator, source, route.hop_count, *keys, ephemeral, yield_to_own_dial,
                               take_over);
  if (!guard) {
    if (verdict == TakeoverProbes::Verdict::Probe || verdict == TakeoverProbes::Verdict::Wait) {
      t.probes->hold(initiator, WaitingHandshake{std::vector<uint8_t>(message.begin(), message.end()), route, source});
      if (probe) *probe = std::move(started);
    }
    return std::nullopt;
  }
  // The higher id's own dial of the initiator gives way to the session just made, once the reply
  // is out (post_handshake_task): until then the install may still be rolled back.
  return HandshakeAnswer{std::move(reply), to.value_or(source), std::move(*guard), initiator, route.hop_count == 0,
                         t.node_id > initiator ? t.in_flight : nullptr};
}

void complete_handshake(std::span<const uint8_t> message, const wire::RouteHeader& route, const wire::PeerAddr& source,
                        const HandshakeTables& t, std::shared_ptr<adapter::Transport> transport) {
  if (finish_dial(message, route, *t.in_flight)) return;
  std::optional<ProbeStart> probe;
  auto answer = answer_handshake(message, route, source, t, &probe);
  if (probe) runtime::spawn_detached(takeover_probe_task(std::move(*probe), t, transport));
  if (!answer) return;
  runtime::spawn_detached(
      post_handshake_task(std::move(*answer), std::move(transport), self_of(t), t.announcements->get(), t.replays));
}

asio::awaitable<void> takeover_probe_task(ProbeStart probe, HandshakeTables t,
                                          std::shared_ptr<adapter::Transport> transport) {
  constexpr Nanos kSpacing = TakeoverProbes::kWindow / TakeoverProbes::kSends;
  const MonoTime began = runtime::Runtime::current().clock().now();
  for (size_t i = 0; i < TakeoverProbes::kSends; ++i) {
    // Any answer will do: the node answers a challenge request on its session, and an answer that
    // passes authentication on the probed session is what the verdict looks for.
    if (probe.session->receipts() == probe.receipts) {
      const identity::ChallengeRequest request{g_probe_requests.fetch_add(1, std::memory_order_relaxed)};
      const std::vector<uint8_t> event = identity::encode_identity_message(request);
      if (!t.install.addresses.blocked->contains(probe.addr)) {
        auto sending = send_single_event(*probe.session, transport, kIdentityProofSubprotocol, event, probe.addr);
        (void)co_await std::move(sending);
      }
    }
    // The last wait ends with the window (the verdict's own clock reads it in wall time).
    const MonoTime next = i + 1 == TakeoverProbes::kSends ? began + TakeoverProbes::kWindow
                                                          : began + kSpacing * static_cast<int64_t>(i + 1);
    co_await runtime::sleep_until(next);
  }
  std::optional<WaitingHandshake> waiting = t.probes->take_held(probe.probed.peer, probe.probed.session_id);
  probe.session.reset();
  if (!waiting) co_return;
  // This node's own dial of the peer installed another session while the message waited (the two
  // dialled each other, and the peer answered): that session, made with the key the peer's present
  // run holds, is the pair's, and the message of the crossing dial is not answered in its place.
  if (const std::optional<SessionTableEntry> now = t.install.sessions.table->get(probe.probed.peer);
      now && now->session->session_id() != probe.probed.session_id && !now->remote_static_unknown()) {
    co_return;
  }
  complete_handshake(waiting->message, waiting->route, waiting->source, t, std::move(transport));
}

asio::awaitable<void> post_handshake_task(HandshakeAnswer answer, std::shared_ptr<adapter::Transport> transport,
                                          std::weak_ptr<MeshNode> node, std::shared_ptr<PeerAnnouncementHooks> hooks,
                                          std::shared_ptr<AnnouncementReplays> replays) {
  auto sent = co_await transport->send_to(answer.reply, answer.to);
  if (!sent) co_return;  // the armed guard undoes the install; a dial of the peer waits on
  answer.guard.disarm();
  if (answer.gives_way) answer.gives_way->end_dial(answer.peer, GaveWay{answer.guard.session_id()});
  co_await announce_new_session(std::move(node), answer.peer, answer.direct, std::move(hooks), std::move(replays));
}

void announce_to_new_peer(std::weak_ptr<MeshNode> node, uint64_t peer, std::shared_ptr<PeerAnnouncementHooks> hooks) {
  if (node.expired()) return;
  runtime::spawn_detached(delayed_announcement(std::move(node), peer, std::move(hooks)));
}

void SessionHandshakes::complete_handshake(wire::ParsedPacket packet, const wire::RouteHeader& route,
                                           const wire::PeerAddr& source, const PacketContext& packet_ctx) {
  mesh::complete_handshake(packet.payload.span(), route, source, tables_, packet_ctx.transport);
}

void SessionHandshakes::standby_heard(uint64_t peer, uint64_t session_id, bool heartbeat, const PacketContext&) {
  mesh::standby_heard(tables_.install, tables_.node_id, peer, session_id, heartbeat);
}

}  // namespace qel::mesh
