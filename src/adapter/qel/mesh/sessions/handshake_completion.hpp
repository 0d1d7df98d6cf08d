#pragma once
// Every handshake datagram addressed to this node ends here: it is the reply to one of the node's
// own dials, or the first message of another node's.
//
// A reply: the datagram is read as the second message on a copy of the dial's state (the dial is
// found by the route header's source hint). When it reads, the dial is taken out and its outcome
// (the session keys and the reply's hop count, or the error of deriving the keys) goes to the
// waiting dial; the dial's connect task installs the session. When it does not read, the dial
// stays as it was and the datagram is treated as a first message: a stray datagram with the
// source hint of a dial cannot end it, and two nodes dialling each other at once each see the
// other's first message for what it is.
//
// A first message, answered as responder, each check a silent drop: the node has a Noise static
// key; the message holds at least the 32-byte ephemeral key; it reads under the node's static key,
// the mesh key and the prologue (the route header's source hint, then the low 32 bits of the node's
// id); its payload holds at least 8 bytes, the initiator's node id, whose low 32 bits are the
// source hint (nothing binds that id to a key: the mesh key is the initiator's only credential); the
// id is not the node's own; and no dial of the node's own outranks it (below). Then the reply is
// written, the session installed (inbound_install.hpp: the keep rules may refuse it, and then
// nothing is sent; a session of the initiator's node kept only because it looks live is first
// probed, and the first message waits for the probe, see takeover_probe.hpp) and
// `post_handshake_task` spawned, which sends the reply: to the
// datagram's source when it came straight (hop count 0), else to the address book's best address
// of the initiator when there is one. A failed send rolls the install back. Once the reply went
// out, the new peer gets the node's own announcement 250 ms later, and one whose handshake came
// straight also gets the announcements the node holds (new_session_announcements.hpp; the
// dialling side does the same once it installs).
//
// Two nodes dialling each other at once: the lower id's dial is the pair's while it can complete.
// The lower node answers no first message of the peer while a dial of its own outranks it (see
// pending_handshake.hpp: a dial outranks unless it is a redial of the way back or its key may be
// one the peer's present run does not hold, such as a connect task's dial of another key than a
// session of the node's own dial proved); it answers the first message of a peer it dials only
// with a dial that cannot complete, whose own session, should it complete after all, takes the
// place of the answered one (session_install.hpp). The higher node answers the lower's first
// message, and a dial of its own to the lower that waits then gives way: it ends with the session
// just installed (`GaveWay`) as soon as the reply went out. So both ends hold the lower's session,
// and neither dial ends in a time-out. A reply that cannot be sent rolls that install back, and the
// dial then goes on waiting (for a reply of its own, a first message of the peer sent again, or
// its time-out): it never names a session that is gone.
// A node may also answer the peer's first message before its own dial of the peer begins (on a
// loaded machine its dial starts late): the peer then installs that session as its own dial's and
// keeps it against this node's first message (the lower node's tie-break, or the probe that this
// node answers on it), so that first message is never answered. That dial gives way too, to the
// session it answered, as soon as the peer's packets come on it (`MeshNode::connect`): the probe's
// question, the peer's announcements or its heartbeat.
//
// Runs synchronously on the receive path; only `post_handshake_task` is spawned, on the calling
// thread's runtime.

#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"
#include "src/adapter/qel/mesh/sessions/announcement_replays.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/sessions/pending_handshake.hpp"
#include "src/adapter/qel/mesh/sessions/takeover_probe.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/route.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace qel::mesh {

class MeshNode;
struct NodeTables;

// What finishing and answering handshakes reads and writes, captured when the node installs its
// handshake handler. A value of shared handles.
struct HandshakeTables {
  uint64_t node_id = 0;
  std::array<uint8_t, 32> mesh_psk{};
  std::shared_ptr<const wire::StaticKeypair> noise_static;  // null: first messages are not answered
  InstallTables install;                                    // what an answer's install writes
  std::shared_ptr<InFlightHandshakes> in_flight;            // the node's own dials and connect marks
  std::shared_ptr<AnnouncementHookSlot> announcements;
  std::shared_ptr<SelfReferenceCell<MeshNode>> self_reference;  // empty until the node starts
  std::shared_ptr<TakeoverProbes> probes;  // null: a session that looks live is kept
  std::shared_ptr<AnnouncementReplays> replays;  // null: every new peer is replayed to at once

  // Over the node's tables, `instance` naming the node in the registry.
  static HandshakeTables of(const NodeTables& tables, uint64_t instance,
                            std::shared_ptr<const wire::StaticKeypair> noise_static);
};

// What a responder still has to do once its session is installed.
struct HandshakeAnswer {
  wire::SharedBytes reply;  // the reply datagram
  wire::PeerAddr to;
  InstallGuard guard;  // armed
  uint64_t peer = 0;
  bool direct = false;  // the handshake came with hop count 0
  // Set on the higher id of the two: a dial of its own to the peer that waits gives way to this
  // session once the reply went out (`GaveWay`).
  std::shared_ptr<InFlightHandshakes> gives_way;
};

// A reply to one of the node's dials: true when `message` read as the second message of the dial
// under the route header's source hint (the dial, if still there, then has its outcome).
bool finish_dial(std::span<const uint8_t> message, const wire::RouteHeader& route, InFlightHandshakes& in_flight);

// A session whose probe begins (see takeover_probe.hpp).
struct ProbeStart {
  SessionRef probed;
  std::shared_ptr<wire::PeerSession> session;
  wire::PeerAddr addr;    // where its peer is reached
  uint64_t receipts = 0;  // its authenticated receipts when the probe began
};

// Answers a first message: the installed session's reply still to send, or nothing (dropped, or
// held for the probe of the session it would replace; `probe`, when given, then names the session
// whose probe begins now, which the caller runs with `takeover_probe_task`).
std::optional<HandshakeAnswer> answer_handshake(std::span<const uint8_t> message, const wire::RouteHeader& route,
                                                const wire::PeerAddr& source, const HandshakeTables& tables,
                                                std::optional<ProbeStart>* probe = nullptr);

// Runs a probe: `kSends` challenge requests on the probed session across the window, then the
// first message held for it handled again (answered or dropped by the verdict it now gets).
asio::awaitable<void> takeover_probe_task(ProbeStart probe, HandshakeTables tables,
                                          std::shared_ptr<adapter::Transport> transport);

// Both of the above; spawns `post_handshake_task` for an answer, which sends it through `transport`.
void complete_handshake(std::span<const uint8_t> message, const wire::RouteHeader& route, const wire::PeerAddr& source,
                        const HandshakeTables& tables, std::shared_ptr<adapter::Transport> transport);

// Sends the reply; rolls the install back when that fails, else ends a dial that gives way to it
// and announces (see above; the replay of held announcements in turn with `replays`, when given).
asio::awaitable<void> post_handshake_task(HandshakeAnswer answer, std::shared_ptr<adapter::Transport> transport,
                                          std::weak_ptr<MeshNode> node, std::shared_ptr<PeerAnnouncementHooks> hooks,
                                          std::shared_ptr<AnnouncementReplays> replays = nullptr);

// Spawns the node's own announcement to `peer`, 250 ms from now (of the runtime's clock).
void announce_to_new_peer(std::weak_ptr<MeshNode> node, uint64_t peer, std::shared_ptr<PeerAnnouncementHooks> hooks);

// The handshake seam of the receive path.
class SessionHandshakes final : public HandshakeHandler {
 public:
  explicit SessionHandshakes(HandshakeTables tables) : tables_(std::move(tables)) {}

  void complete_handshake(wire::ParsedPacket packet, const wire::RouteHeader& route, const wire::PeerAddr& source,
                          const PacketContext& packet_ctx) override;
  // See standby_switch.hpp.
  void standby_heard(uint64_t peer, uint64_t session_id, bool heartbeat, const PacketContext& packet_ctx) override;

 private:
  const HandshakeTables tables_;
};

}  // namespace qel::mesh
