// The stream branches of the receive path: the stream receive check of event data, the hold and the
// release of held packets, and the four stream control messages (0x0B00..0x0B03), each taken as the
// receive task takes it (through `dispatch_accepted`, or the branch's own function where the branch
// would spawn a send) on a node's own tables with the stream control handlers installed.

#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_handlers.hpp"
#include "src/adapter/qel/mesh/streams/flush_task.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"
#include "src/adapter/qel/mesh/streams/stream_receive.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/reliability/ack_ranges.hpp"
#include "wire/src/reliability/stream_table.hpp"
#include "src/runtime/runtime.hpp"

#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;

constexpr uint64_t kSelf = 0x5E1F'0001;
constexpr uint64_t kPeer = 0x2001'0001;
constexpr uint64_t kSessionId = 0xABCD'0001;
constexpr uint64_t kNoStream = wire::kNoStream;

// The stream limits the node sets: stream entries a peer's packets can make in one session
// (`maintenance_limit`), packets held over a session's streams, sessions of a node, and the
// in-flight records of the largest window this build opens a stream with (replication's 1 MiB:
// 2,048 packets of reach).
constexpr uint64_t kStreamsPerSession = 4096;
constexpr uint64_t kHeldPerSession = kMaxHeldPacketsPerSession;
constexpr uint64_t kSessions = 16384;
constexpr uint32_t kLargestWindow = 1u << 20;
constexpr uint64_t kInFlight = kLargestWindow / 512;
// Close records: forgotten after 2 s, and pruned whenever the record table has doubled.
constexpr uint64_t kCloseRecords = 8192;

wire::SessionKeys keys_of(uint64_t session_id, uint8_t seed) {
  wire::SessionKeys k;
  for (size_t i = 0; i < 32; ++i) {
    k.send_key.data()[i] = static_cast<uint8_t>(seed + i);
    k.receive_key.data()[i] = static_cast<uint8_t>(seed + 0x40 + i);
  }
  k.session_id = session_id;
  return k;
}

wire::PeerAddr addr_of(uint64_t n) {
  return wire::PeerAddr::direct(wire::SocketAddr::v4(
      {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, 7000));
}

// Length-prefixed events as one plaintext payload.
wire::SharedBytes payload_of(std::span<const std::vector<uint8_t>> events) {
  std::vector<uint8_t> out;
  for (const auto& e : events) {
    const auto n = static_cast<uint32_t>(e.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), e.begin(), e.end());
  }
  return wire::SharedBytes::copy_of(out);
}

wire::PacketHeader header_of(uint16_t subprotocol, uint64_t stream, uint64_t sequence, uint8_t flags,
                             const wire::SharedBytes& payload, uint16_t events) {
  wire::PacketHeader h;
  h.subprotocol = subprotocol;
  h.stream_id = stream;
  h.sequence = sequence;
  h.flags = flags;
  h.session_id = kSessionId;
  h.event_count = events;
  h.payload_len = static_cast<uint16_t>(payload.size());
  return h;
}

std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out(values.size() * 8);
  size_t at = 0;
  for (uint64_t v : values) {
    wire::store_le<uint64_t>(out.data() + at, v);
    at += 8;
  }
  return out;
}

// A node's tables with the stream control branches installed, and the peer's session in them.
struct StreamsNode {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NodeTables> tables;
  ReceiveContext ctx;
  std::shared_ptr<wire::PeerSession> session;
  const wire::PeerAddr peer_addr = addr_of(1);

  StreamsNode() {
    tables = NodeTables::create(console_config(std::array<uint8_t, 32>{9}), kSelf, clock).value();
    for (const BranchHandler& h : stream_control_handlers(StreamControlRefs::of(*tables))) {
      tables->receive.handlers->install_inbound(h.branch, h.handler);
    }
    ctx = ReceiveContext::from_tables(*tables,
                                      adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value());
    session = install(kPeer, peer_addr, kSessionId);
  }

  std::shared_ptr<wire::PeerSession> make_session(const wire::PeerAddr& addr, uint64_t session_id) {
    return std::make_shared<wire::PeerSession>(keys_of(session_id, static_cast<uint8_t>(session_id)), addr, 1, false,
                                               unix_nanos(clock.wall()), clock);
  }

  // As an install leaves the tables: the entry, the session-id index and the address index.
  std::shared_ptr<wire::PeerSession> install(uint64_t peer, const wire::PeerAddr& addr, uint64_t session_id) {
    auto s = make_session(addr, session_id);
    const SessionTables& t = tables->sessions;
    t.table->insert_or_assign(peer, SessionTableEntry{SessionRoute::direct(addr), s, peer, {}, 0, std::nullopt});
    t.session_ids->insert_or_assign(session_id, peer);
    t.address_index->insert_or_assign(addr, peer);
    return s;
  }

  // A packet of the peer as the receive task dispatches it once opened.
  void receive(uint16_t subprotocol, uint64_t stream, uint64_t sequence, uint8_t flags,
               std::span<const std::vector<uint8_t>> events, const std::shared_ptr<wire::PeerSession>& on) {
    wire::SharedBytes payload = payload_of(events);
    const wire::PacketHeader h =
        header_of(subprotocol, stream, sequence, flags, payload, static_cast<uint16_t>(events.size()));
    dispatch_accepted(h, peer_addr, std::move(payload), kPeer, on, ctx);
  }
  void receive(uint16_t subprotocol, uint64_t stream, uint64_t sequence, uint8_t flags,
               const std::vector<uint8_t>& event) {
    receive(subprotocol, stream, sequence, flags, std::span<const std::vector<uint8_t>>(&event, 1), session);
  }
};

// ---- 0x0B02: a reset or a restart record while the session holds a packet ----------------------

// `entries` streams (at least the two named here): stream 0 holds one packet ahead of its gap,
// stream 1 is the one a restart record moves; the others are plain streams a peer made.
class ResetFixture final : public CostFixture {
 public:
  ResetFixture(uint64_t entries, bool restart) : restart_(restart) {
    wire::StreamTable& t = node_.session->streams();
    const std::vector<uint8_t> event(16, 0x11);
    node_.receive(kEventDataSubprotocol, 0, 1, wire::FLAG_RELIABLE, event);  // 0 is missing: held
    t.get_or_create_stream(1, true);
    for (uint64_t id = 2; id < entries; ++id) t.get_or_create_stream(100 + id);
    if (t.held_packet_count() != 1) throw std::runtime_error("the fixture holds no packet");
  }
  void run(uint64_t i) override {
    // A reset of a stream the session does not have; a restart of stream 1 one further each time.
    const std::vector<uint8_t> record = restart_ ? u64s({1, i + 2}) : u64s({0xDEAD'0000});
    node_.receive(kStreamResetSubprotocol, kNoStream, i, 0, record);
  }

 private:
  StreamsNode node_;
  const bool restart_;
};

const RegisterCost kResetCost{CostCase{
    "0x0B02 stream reset (8 bytes)", "streams of the session, one packet held", kStreamsPerSession,
    [](uint64_t n) { return std::make_unique<ResetFixture>(n, false); }, 2}};
const RegisterCost kRestartCost{CostCase{
    "0x0B02 restart record (16 bytes)", "streams of the session, one packet held", kStreamsPerSession,
    [](uint64_t n) { return std::make_unique<ResetFixture>(n, true); }, 2}};

// ---- 0x0000 on a stand-by session, and on the current one ---------------------------------------

// `entries` sessions: the peer's entry (its current session) and entries - 1 other peers'. The
// stand-by is the peer's previous session, held by no entry, at the peer's address.
class SessionsFixture final : public CostFixture {
 public:
  SessionsFixture(uint64_t entries, bool standby) {
    for (uint64_t n = 1; n < entries; ++n) node_.install(0x7000'0000 + n, addr_of(100 + n), 0x9000'0000 + n);
    on_ = standby ? node_.make_session(node_.peer_addr, kSessionId - 1) : node_.session;
  }
  void run(uint64_t i) override {
    const std::vector<uint8_t> event(32, 0x22);
    node_.receive(kEventDataSubprotocol, 7, i, 0, std::span<const std::vector<uint8_t>>(&event, 1), on_);
  }

 private:
  StreamsNode node_;
  std::shared_ptr<wire::PeerSession> on_;
};

const RegisterCost kStandbyCost{CostCase{
    "0x0000 event data on a stand-by session", "sessions of the node", kSessions,
    [](uint64_t n) { return std::make_unique<SessionsFixture>(n, true); }, 1}};
const RegisterCost kCurrentCost{CostCase{
    "0x0000 event data on the current session", "sessions of the node", kSessions,
    [](uint64_t n) { return std::make_unique<SessionsFixture>(n, false); }, 1}};

// ---- 0x0000 on one stream of many, and in order while packets are held --------------------------

// `entries` streams a peer made; each packet goes to the last one made.
class StreamLookupFixture final : public CostFixture {
 public:
  explicit StreamLookupFixture(uint64_t entries) {
    wire::StreamTable& t = node_.session->streams();
    for (uint64_t id = 0; id < entries; ++id) t.get_or_create_stream(100 + id);
    stream_ = 100 + entries - 1;
  }
  void run(uint64_t i) override {
    node_.receive(kEventDataSubprotocol, stream_, i, 0, std::vector<uint8_t>(32, 0x33));
  }

 private:
  StreamsNode node_;
  uint64_t stream_ = 0;
};

const RegisterCost kStreamLookupCost{CostCase{
    "0x0000 event data on one stream of many", "streams of the session", kStreamsPerSession,
    [](uint64_t n) { return std::make_unique<StreamLookupFixture>(n); }, 1}};

// `entries` packets held on one reliable stream behind its gap; each run is the next in-order packet
// of another reliable stream.
class HeldFixture final : public CostFixture {
 public:
  explicit HeldFixture(uint64_t entries) {
    wire::StreamTable& t = node_.session->streams();
    auto held = t.get_or_create_stream(3, true);
    const std::vector<uint8_t> event(16, 0x44);
    for (uint64_t s = 0; s < entries; ++s) {
      wire::SharedBytes payload = payload_of(std::span<const std::vector<uint8_t>>(&event, 1));
      const wire::PacketHeader h = header_of(kEventDataSubprotocol, 3, s + 1, wire::FLAG_RELIABLE, payload, 1);
      t.hold_packet(*held, wire::DecryptedPacket{h, node_.peer_addr, std::move(payload)});
    }
    if (t.held_packet_count() != entries) throw std::runtime_error("the fixture holds too few");
    t.get_or_create_stream(4, true);
  }
  void run(uint64_t i) override {
    node_.receive(kEventDataSubprotocol, 4, i, wire::FLAG_RELIABLE, std::vector<uint8_t>(32, 0x55));
  }

 private:
  StreamsNode node_;
};

const RegisterCost kHeldCost{CostCase{
    "0x0000 reliable data in order", "held packets of the session", kHeldPerSession,
    [](uint64_t n) { return std::make_unique<HeldFixture>(n); }, 0}};

// `entries` ranges received ahead of a reliable stream's gap (sequences 2, 4, 6, ...; 256 is the
// most a stream tracks), each packet held; each run is a repeat of the first of them.
class RangesFixture final : public CostFixture {
 public:
  explicit RangesFixture(uint64_t entries) {
    const std::vector<uint8_t> event(16, 0x48);
    node_.receive(kEventDataSubprotocol, 6, 0, wire::FLAG_RELIABLE, event);
    for (uint64_t k = 1; k <= entries; ++k) node_.receive(kEventDataSubprotocol, 6, 2 * k, wire::FLAG_RELIABLE, event);
    const auto stream = node_.session->streams().find_stream(6);
    const size_t ranges = stream->with_mode([](wire::ReliabilityMode& m) { return m.ack_ranges(1000).size(); });
    if (ranges != entries) throw std::runtime_error("the fixture tracks too few ranges");
  }
  void run(uint64_t) override {
    node_.receive(kEventDataSubprotocol, 6, 2, wire::FLAG_RELIABLE, std::vector<uint8_t>(16, 0x49));
  }

 private:
  StreamsNode node_;
};

const RegisterCost kRangesReceivedCost{CostCase{
    "0x0000 reliable data, a repeat ahead of a gap", "receive ranges of the stream", wire::ReliableMode::kMaxReceiveRanges,
    [](uint64_t n) { return std::make_unique<RangesFixture>(n); }, 1}};

// ---- 0x0B00, 0x0B01, 0x0B03: records against the stream's in-flight packets --------------------

enum class Control { Grant, Request, Ranges };

// Stream 5, opened here with the largest window, with `entries` reliable packets in flight
// (sequences 0 .. entries - 1). Each run is one record of the kind; what a record settles leaves
// flight on the first run, the later runs find the same flight.
class InFlightFixture final : public CostFixture {
 public:
  InFlightFixture(uint64_t entries, Control kind) : kind_(kind) {
    wire::StreamTable& t = node_.session->streams();
    t.open_stream_entry(kStream, true, 1, kLargestWindow);
    stream_ = t.find_stream(kStream);
    const std::vector<uint8_t> event(64, 0x66);
    for (uint64_t s = 0; s < entries; ++s) {
      wire::SharedBytes payload = payload_of(std::span<const std::vector<uint8_t>>(&event, 1));
      stream_->with_mode([&](wire::ReliabilityMode& m) {
        m.on_send(wire::SentPacket{s, kStream, std::move(payload), 1, wire::FLAG_RELIABLE});
      });
    }
    switch (kind_) {
      case Control::Grant: record_ = u64s({kStream, 0, 0}); break;
      // Point 0, 1 missing, 2 received, 3 missing.
      case Control::Request: record_ = u64s({kStream, 0, 0b101}); break;
      // Base 0, one range: 3 received.
      case Control::Ranges: {
        const wire::AckRange range{3, 4};
        record_ = wire::encode_ack_ranges(kStream, 0, std::span<const wire::AckRange>(&range, 1));
        break;
      }
    }
    events_.push_back(wire::SharedBytes::copy_of(record_));
  }
  void run(uint64_t) override {
    wire::PeerSession& s = *node_.session;
    runtime::Notify& credit = *node_.tables->streams.credit;
    switch (kind_) {
      case Control::Grant: apply_credit_grants(events_, s, credit); break;
      case Control::Request: (void)rebuild_requested(events_, s, credit); break;
      case Control::Ranges: apply_ack_ranges(events_, s, credit); break;
    }
  }

 private:
  static constexpr uint64_t kStream = 5;
  StreamsNode node_;
  const Control kind_;
  std::shared_ptr<wire::StreamEntry> stream_;
  std::vector<uint8_t> record_;
  std::vector<wire::SharedBytes> events_;
};

const RegisterCost kGrantCost{CostCase{
    "0x0B00 credit grant", "in-flight records of the stream", kInFlight,
    [](uint64_t n) { return std::make_unique<InFlightFixture>(n, Control::Grant); }, 0}};
const RegisterCost kRequestCost{CostCase{
    "0x0B01 retransmission request", "in-flight records of the stream", kInFlight,
    [](uint64_t n) { return std::make_unique<InFlightFixture>(n, Control::Request); }, 0}};
const RegisterCost kRangesCost{CostCase{
    "0x0B03 acknowledgement ranges", "in-flight records of the stream", kInFlight,
    [](uint64_t n) { return std::make_unique<InFlightFixture>(n, Control::Ranges); }, 0}};

// ---- 0x0B00 naming a stream closed a moment ago ------------------------------------------------

// `entries` streams closed within the last 2 s; each run is a grant for one of them.
class ClosedFixture final : public CostFixture {
 public:
  explicit ClosedFixture(uint64_t entries) {
    wire::StreamTable& t = node_.session->streams();
    for (uint64_t id = 0; id < entries; ++id) {
      const uint64_t generation = t.open_stream_entry(1000 + id, false, 1, 65536);
      t.close_stream(1000 + id, kSessionId, generation);
    }
    const uint64_t generation = t.open_stream_entry(999, false, 1, 65536);
    t.close_stream(999, kSessionId, generation);
    events_.push_back(wire::SharedBytes::copy_of(u64s({999, 100, 0})));
  }
  void run(uint64_t) override { apply_credit_grants(events_, *node_.session, *node_.tables->streams.credit); }

 private:
  StreamsNode node_;
  std::vector<wire::SharedBytes> events_;
};

const RegisterCost kClosedCost{CostCase{
    "0x0B00 credit grant, stream closed", "close records of the session", kCloseRecords,
    [](uint64_t n) { return std::make_unique<ClosedFixture>(n); }, 0}};

// ---- the flush pass a packet held behind a gap wakes ---------------------------------------------

// Sends nothing.
class NoSender final : public ControlSender {
 public:
  asio::awaitable<bool> send(wire::SharedBytes, wire::PeerAddr) override { co_return true; }
};

// `entries` streams a peer made, one of them (stream 0) with a packet held behind its gap: what the
// flush task then does every 5 ms while the gap stays open, one pass over the node's sessions.
class FlushFixture final : public CostFixture {
 public:
  explicit FlushFixture(uint64_t entries) {
    wire::StreamTable& t = node_.session->streams();
    node_.receive(kEventDataSubprotocol, 0, 1, wire::FLAG_RELIABLE, std::vector<uint8_t>(16, 0x77));
    for (uint64_t id = 1; id < entries; ++id) t.get_or_create_stream(100 + id);
    const NodeTables& n = *node_.tables;
    ctx_ = StreamControlContext{
        .node_id = kSelf,
        .clock = &node_.clock,
        .sessions = n.sessions,
        .blocked = n.addresses.blocked,
        .streams = n.streams,
        .peer_tags = n.delivery.peer_tags,
        .sender = std::make_shared<NoSender>(),
        .shutdown = {},
    };
  }
  void run(uint64_t) override { runtime_.block_on(pass_.run(ctx_)); }

 private:
  StreamsNode node_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 1, .clock = &node_.clock}};
  StreamControlContext ctx_;
  FlushPass pass_;
};

const RegisterCost kFlushCost{CostCase{
    "flush pass woken by a held packet", "streams of the session", kStreamsPerSession,
    [](uint64_t n) { return std::make_unique<FlushFixture>(n); }, 1}};

}  // namespace
}  // namespace qel::bench
