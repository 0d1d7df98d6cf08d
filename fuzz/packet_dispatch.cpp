// Sealed data packets of a live session through acceptance and the inbound dispatcher: each input
// is a script of packets the peer seals by hand under the session's key, with fuzz-chosen header
// fields and arbitrary plaintexts, so everything behind the tag (event splitting, stream
// accounting, holding and releasing, the branch switch) runs on fuzz-chosen bytes. Nothing may
// crash; every branch gets only what the frame allows; held packets and held bytes stay counted
// exactly.
//
// Input: byte 0 sets sensing (bit 0) and picks the stream accounting (bit 1: the node's own
// `stream_receive_check`, which makes entries, honours starts, counts bytes and queues credit
// grants; else a model of reliable streams that checks what the dispatcher hands it). Then up to
// 48 steps, each:
//   u8 op     bits 0-4 pick the subprotocol id (31: a raw u16 follows), bits 5-6 the way the
//             datagram is made (0, 3 sealed honestly; 1 a replay of the previous one; 2 sealed,
//             then one byte changed at a fuzz-chosen offset), bit 7 a sender id of 0
//   u8 route  bits 0-1 the stream (none, 7 reliable, 8 fire-and-forget, the subprotocol id),
//             bits 2-7 the flags (shifted: 0x01, 0x10, 0x40 and 0x80 reachable)
//   u8 sequence, u16 event count, u16 length + that many plaintext bytes (at most 8,108)
//   [u16 offset, u8 mask when the datagram is changed]

#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/mesh/packet/inbound_dispatch.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/crypto/aead.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/reliability/stream_table_reset.hpp"

#include <asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000;
constexpr uint64_t kPeer = 0x2000;
constexpr uint64_t kSessionId = 0x5E55101D5E55101DULL;
constexpr uint64_t kReliableStream = 7;
constexpr uint64_t kPlainStream = 8;

constexpr std::array<uint16_t, 31> kIds = {
    0x0000, 0x0500, 0x0A00, 0x0A01, 0x0A02, 0x0B00, 0x0B01, 0x0B02, 0x0B03, 0x0C00, 0x0C01,
    0x0C02, 0x0C03, 0x0C04, 0x0D00, 0x0D01, 0x0E00, 0x0F00, 0x1000, 0x1100, 0x0400, 0x0401,
    0x0600, 0x0700, 0x0701, 0x0702, 0x0800, 0x0801, 0x0900, 0x0D02, 0x0001,
};

wire::SessionKeys keys() {
  wire::SessionKeys k;
  for (size_t i = 0; i < 32; ++i) k.receive_key.data()[i] = static_cast<uint8_t>(0x40 + i);
  k.session_id = kSessionId;
  return k;
}

// Every branch: checks that the frame let the message through and that its events lie inside
// the packet.
class CheckingBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const PacketContext&) override {
    if (m.events.empty() || m.events.size() > m.header.event_count) __builtin_trap();
    const auto branch = inbound_branch(m.header.subprotocol);
    if (!branch) __builtin_trap();
    if (*branch == InboundBranch::SensingInterest && (m.sender == 0 || !sensing_enabled)) __builtin_trap();
    size_t bytes = 0;
    for (const wire::SharedBytes& e : m.events) bytes += 4 + e.size();
    if (bytes > m.header.payload_len) __builtin_trap();
    ++messages;
  }
  uint64_t messages = 0;
  bool sensing_enabled = false;  // as the dispatch context says, set with it
};

// Reliable streams in miniature: in order is delivered, ahead of the receive point held, a repeat
// dropped; other streams deliver.
class ModelAccounting final : public StreamReceiveAccounting {
 public:
  ReceiveOutcome check(const wire::PacketHeader& h, uint64_t datagram_size, bool,
                       const std::shared_ptr<wire::PeerSession>& session, const PacketContext&) override {
    wire::PeerSession& s = *session;
    if (datagram_size != uint64_t{h.payload_len} + kSealOverhead) __builtin_trap();
    const auto e = s.streams().find_stream(h.stream_id);
    if (!e || !e->reliable()) return ReceiveOutcome{ReceiveVerdict::Deliver, s.session_id(), e ? e->generation() : 0};
    const bool fresh = e->with_mode([&](wire::ReliabilityMode& m) { return m.on_receive(h.sequence); });
    if (!fresh) return ReceiveOutcome{ReceiveVerdict::Drop, s.session_id(), e->generation()};
    const uint64_t point = e->with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); });
    return ReceiveOutcome{h.sequence >= point ? ReceiveVerdict::Hold : ReceiveVerdict::Deliver, s.session_id(),
                          e->generation()};
  }
};

struct DispatchNode {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NodeTables> tables = NodeTables::create(console_config(std::array<uint8_t, 32>{1}), kSelf, clock).value();
  std::shared_ptr<CheckingBranch> branch = std::make_shared<CheckingBranch>();
  std::shared_ptr<ModelAccounting> model = std::make_shared<ModelAccounting>();
  ReceiveContext ctx;
  const wire::PeerAddr from = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000));
  // The peer's session, kept across inputs (see `fresh`).
  std::shared_ptr<wire::PeerSession> session = std::make_shared<wire::PeerSession>(keys(), from, 1, false, 0, clock);
  // The counter of the last packet sealed in an earlier input.
  uint64_t counter = 0;

  DispatchNode() {
    ctx = ReceiveContext::from_tables(*tables, adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value());
    for (auto& b : ctx.handlers.inbound.branches) b = branch;
    fresh();
  }

  // The session as a new one starts an input (made so as the previous input ends): no streams but the reliable and the plain one, and
  // the next counter above every counter sealed before, which its replay window takes as it takes
  // counter 1 when new (nothing to refuse; earlier counters are never sent again).
  wire::PeerSession& fresh() {
    wire::reset_stream_table(session->streams(), clock);
    session->streams().open_stream_entry(kReliableStream, true, 1, 65536);
    session->streams().open_stream_entry(kPlainStream, false, 1, 65536);
    return *session;
  }
};

DispatchNode& node() {
  static DispatchNode* n = new DispatchNode();
  return *n;
}

// The datagram of `h` with `plaintext` sealed under the peer's send key (our receive key).
std::vector<uint8_t> seal(wire::PacketHeader h, std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> datagram(wire::kHeaderLen + plaintext.size() + wire::kPacketTagLen);
  h.encode(std::span<uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen));
  std::copy(plaintext.begin(), plaintext.end(), datagram.begin() + wire::kHeaderLen);
  const auto aad = wire::packet_aad(std::span<const uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen));
  const auto nonce = wire::packet_nonce(wire::session_fold(h.session_id), h.counter);
  static const wire::SessionKeys k = keys();
  wire::chacha20poly1305_seal(
      k.receive_key.span(), nonce, aad, std::span<uint8_t>(datagram.data() + wire::kHeaderLen, plaintext.size()),
      std::span<uint8_t, wire::kPacketTagLen>(datagram.data() + wire::kHeaderLen + plaintext.size(), wire::kPacketTagLen));
  return datagram;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  DispatchNode& n = node();
  qel::fuzzing::FuzzInput in(std::span<const uint8_t>(data, size));
  const uint8_t setup = in.u8();
  n.ctx.settings.sensing_enabled = (setup & 1) != 0;
  n.ctx.handlers.inbound.accounting = (setup & 2) ? nullptr : n.model;
  n.branch->sensing_enabled = n.ctx.settings.sensing_enabled;
  const wire::PeerAddr& from = n.from;
  const fuzzing::AtInputEnd ready{[&] { n.fresh(); }};
  const std::shared_ptr<wire::PeerSession>& session = n.session;

  uint64_t& counter = n.counter;
  std::vector<uint8_t> previous;
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const uint8_t route = in.u8();
    wire::PacketHeader h;
    h.subprotocol = (op & 0x1F) == 31 ? in.le<uint16_t>() : kIds[op & 0x1F];
    const uint64_t streams[4] = {wire::kNoStream, kReliableStream, kPlainStream, h.subprotocol};
    h.stream_id = streams[route & 3];
    h.flags = static_cast<uint8_t>(((route >> 2) & 0x01) | (((route >> 3) & 0x01) << 4) | (((route >> 4) & 0x03) << 6));
    h.sequence = in.u8();
    h.event_count = static_cast<uint16_t>(in.le<uint16_t>() % (wire::MAX_EVENTS_PER_PACKET + 1));
    const std::span<const uint8_t> plaintext = in.piece();
    const std::span<const uint8_t> body = plaintext.size() > wire::kMaxPayloadLen ? plaintext.first(wire::kMaxPayloadLen)
                                                                                  : plaintext;
    h.payload_len = static_cast<uint16_t>(body.size());
    h.session_id = kSessionId;
    h.session_fold = wire::session_fold(kSessionId);
    h.counter = ++counter;
    const int mode = (op >> 5) & 3;
    std::vector<uint8_t> datagram = (mode == 1 && !previous.empty()) ? previous : seal(h, body);
    if (mode == 2) {
      const uint16_t at = in.le<uint16_t>();
      datagram[at % datagram.size()] ^= in.u8();
    }
    previous = datagram;
    auto parsed = wire::PacketHeader::parse(wire::SharedBytes::copy_of(datagram), from);
    if (!parsed) continue;
    accept_data_packet(std::move(*parsed), (op & 0x80) ? 0 : kPeer, session, n.ctx);
  }

  // Held packets and bytes are counted exactly: draining every stream empties both (also the
  // streams the node's own accounting made on first sight).
  uint64_t drained = 0;
  std::vector<std::shared_ptr<wire::StreamEntry>> entries;
  session->streams().snapshot_streams(entries);
  for (const auto& e : entries) {
    while (session->streams().take_ready_packet(*e, ~uint64_t{0})) ++drained;
    if (e->held_bytes() != 0) __builtin_trap();
  }
  if (session->streams().held_packet_count() != 0) __builtin_trap();
  (void)drained;
  return 0;
}
