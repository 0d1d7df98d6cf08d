// Handshake datagrams addressed to a node, as responder and as a dialling initiator: arbitrary
// message bytes under arbitrary route headers, and well-formed first messages (under the node's
// key and the mesh key) with arbitrary hints and payloads, so that the checks after the Noise read
// and the install with its keep rules and rollback run too. Nothing may crash; an answer that is
// not sent is rolled back, and the tables stay consistent with the session table.
//
// Input: byte 0 picks the form (bit 0: a well-formed first message; bit 1: a dial of the hinted
// peer is waiting; bit 2: the answer's reply is "sent", its install kept; bit 3: the hint is the
// payload's node id; bits 4..6: the source address; bit 7 with bit 1: the message is the dialled
// peer's answer to the dial, made here since the dial's ephemeral key is fresh on every run, with
// the rest as its payload), bytes 1..16 are the route header after its magic (TTL, hop count,
// flags, spare, source hint, destination), the rest is the message (or, for a well-formed one,
// the payload after the 8-byte node id taken from bytes 17..24).

#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/oneshot.hpp"
#include "wire/src/codec/fixed.hpp"


#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000'2000'3000'4000ull;
constexpr std::size_t kHeaderBytes = 16;

MeshNodeConfig config(const std::array<uint8_t, 32>& psk) {
  MeshNodeConfig c = console_config(psk);
  c.packet_pool_size = 1;
  return c;
}

template <typename Map>
void clear(Map& map) {
  map.for_each_shard_write([](typename Map::Map& m) { m.clear(); });
}

struct HandshakeNode {
  ManualClock clock;
  std::array<uint8_t, 32> psk{1};
  std::shared_ptr<NodeTables> tables = NodeTables::create(config(psk), kSelf, clock).value();
  std::shared_ptr<const wire::StaticKeypair> keypair =
      std::make_shared<const wire::StaticKeypair>(wire::generate_static_keypair());
  std::shared_ptr<const wire::StaticKeypair> other =
      std::make_shared<const wire::StaticKeypair>(wire::generate_static_keypair());
  HandshakeTables handshakes = HandshakeTables::of(*tables, 7, keypair);
};

HandshakeNode& node() {
  static HandshakeNode* n = new HandshakeNode();
  return *n;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 + kHeaderBytes) return 0;
  HandshakeNode& n = node();
  const uint8_t form = data[0];
  wire::RouteHeader route{data[1], data[2], static_cast<uint8_t>(data[3] & 0x0F), data[4],
                          wire::load_le<uint32_t>(data + 5), wire::load_le<uint64_t>(data + 9)};
  std::span<const uint8_t> rest(data + 1 + kHeaderBytes, size - 1 - kHeaderBytes);
  const wire::PeerAddr source =
      wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, static_cast<uint8_t>(2 + ((form >> 4) & 7))}, 9000));

  std::vector<uint8_t> message(rest.begin(), rest.end());
  if ((form & 1) && rest.size() >= 8) {
    const uint64_t claimed = wire::load_le<uint64_t>(rest.data());
    if (form & 8) route.source = static_cast<uint32_t>(claimed);
    auto init = wire::NoiseHandshake::initiator(n.psk, n.keypair->public_key,
                                                wire::handshake_prologue(route.source, n.handshakes.node_id));
    if (!init) __builtin_trap();
    std::vector<uint8_t> payload(rest.begin(), rest.end());
    wire::store_le<uint64_t>(payload.data(), claimed);
    auto first = init->write_message(payload);
    if (!first) return 0;
    message = std::move(*first);
  }

  // A dial of the hinted peer that the datagram may be the reply to.
  std::optional<runtime::oneshot::Receiver<HandshakeReply>> waiting;
  std::optional<uint64_t> attempt;
  if (form & 2) {
    const wire::Prologue prologue = wire::handshake_prologue(kSelf, route.source);
    auto dial = wire::NoiseHandshake::initiator(n.psk, n.other->public_key, prologue);
    if (!dial) __builtin_trap();
    const auto first = dial->write_message(handshake_payload(kSelf));
    if (!first) __builtin_trap();
    if (form & 0x80) {
      auto peer = wire::NoiseHandshake::responder(n.psk, *n.other, prologue);
      if (!peer || !peer->read_message(*first)) __builtin_trap();
      auto answer = peer->write_message(rest);
      if (!answer) return 0;
      message = std::move(*answer);
    }
    auto [tx, rx] = runtime::oneshot::channel<HandshakeReply>();
    attempt = n.tables->connect.in_flight->register_dial(route.source, std::move(*dial), std::move(tx));
    if (attempt) waiting.emplace(std::move(rx));
  }

  const bool answered = finish_dial(message, route, *n.tables->connect.in_flight);
  if ((form & 0x82) == 0x82 && attempt && !answered) __builtin_trap();  // the dialled peer's own answer
  if (!answered) {
    if (auto answer = answer_handshake(message, route, source, n.handshakes)) {
      if (answer->reply.size() != kHandshakeDatagramOverhead + 48) __builtin_trap();
      if (!n.tables->sessions.table->get(answer->peer)) __builtin_trap();
      if (form & 4) answer->guard.disarm();  // otherwise released armed: rolled back
    }
  }
  // The dial, if any, ends here either way.
  if (attempt) n.tables->connect.in_flight->remove(route.source, *attempt);
  waiting.reset();
  if (n.tables->connect.in_flight->size() != 0) __builtin_trap();

  // Every session-id mapping names a peer whose entry holds that session.
  n.tables->sessions.session_ids->for_each([&](const auto& sid, const uint64_t& peer) {
    auto e = n.tables->sessions.table->get(peer);
    if (!e || e->session->session_id() != sid.id) __builtin_trap();
  });
  if (n.tables->sessions.table->size() > 256) {
    clear(*n.tables->sessions.table);
    clear(*n.tables->sessions.session_ids);
    clear(*n.tables->sessions.address_index);
    clear(*n.tables->addresses.peer_addrs);
  }
  return 0;
}
