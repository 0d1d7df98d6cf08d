#pragma once
// The receive path's handles over the groups it reads, built empty from an option record, with one
// session to a peer, the peer's side of that session to seal packets with, and recorders on every
// inbound branch and (when asked) in the stream receive accounting: for tests of acceptance and
// dispatch that need no socket.

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/packet/inbound_dispatch.hpp"
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/streams/stream_receive.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/session_install.hpp"
#include "tests/support/session_pair.hpp"
#include "wire/src/packet_builder.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh::test {

struct Dispatched {
  InboundBranch branch;
  uint64_t sender = 0;
  wire::PacketHeader header;
  std::vector<std::vector<uint8_t>> events;
};

class DispatchLog {
 public:
  void add(Dispatched d) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(d));
  }
  std::vector<Dispatched> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Dispatched> entries_;
};

class RecordingBranch final : public InboundHandler {
 public:
  RecordingBranch(InboundBranch branch, std::shared_ptr<DispatchLog> log) : branch_(branch), log_(std::move(log)) {}
  void handle(const InboundMessage& m, const PacketContext&) override {
    Dispatched d{branch_, m.sender, m.header, {}};
    for (const wire::SharedBytes& e : m.events) d.events.emplace_back(e.span().begin(), e.span().end());
    log_->add(std::move(d));
  }

 private:
  InboundBranch branch_;
  std::shared_ptr<DispatchLog> log_;
};

struct AccountingCall {
  wire::PacketHeader header;
  uint64_t datagram_size = 0;
  bool charge = false;
};

// Records each call and answers with `decide`; when unset, with the node's own accounting over
// `ctx` (read when called, so a context built after this is installed is the one used; the
// fixture outlives it).
class RecordingAccounting final : public StreamReceiveAccounting {
 public:
  using Decide = std::function<ReceiveOutcome(const wire::PacketHeader&, wire::PeerSession&)>;

  explicit RecordingAccounting(const ReceiveContext& c) : ctx(c) {}

  ReceiveOutcome check(const wire::PacketHeader& h, uint64_t size, bool charge,
                       const std::shared_ptr<wire::PeerSession>& session, const PacketContext&) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(AccountingCall{h, size, charge});
    }
    if (decide) return decide(h, *session);
    return stream_receive_check(h, size, charge, session, ctx);
  }
  std::vector<AccountingCall> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  const ReceiveContext& ctx;
  std::mutex mu;
  std::vector<AccountingCall> calls;
  Decide decide;
};

struct DispatchFixture {
  static constexpr uint64_t kSelf = 0x5E1F;
  static constexpr uint64_t kPeer = 0x2001;
  static constexpr uint64_t kSessionId = 0xABCD;

  ManualClock clock;
  asio::io_context io;
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  SessionTables sessions = SessionTables::create();
  AddressTables addresses = address_tables(config, kSelf, clock, sessions);
  ReceiveTables receive = ReceiveTables::create();
  qel::test::SessionPair keys = qel::test::make_session_pair(kSessionId, 4);
  std::shared_ptr<wire::PeerSession> session = qel::test::install_session(
      sessions, addresses, clock, config, kPeer, SessionRoute::direct(v4(2)), keys.a);
  wire::PeerSession theirs{keys.b, v4(1), 4, false, 0, clock};  // the peer's side: seals what we open
  std::shared_ptr<DispatchLog> log = std::make_shared<DispatchLog>();
  ReceiveContext ctx;
  std::shared_ptr<RecordingAccounting> accounting = std::make_shared<RecordingAccounting>(ctx);

  DispatchFixture() {
    for (size_t b = 0; b < kInboundBranchCount; ++b) {
      const auto branch = static_cast<InboundBranch>(b);
      receive.handlers->install_inbound(branch, std::make_shared<RecordingBranch>(branch, log));
    }
    receive.handlers->install_accounting(accounting);
    ctx = receive_context(config, kSelf, clock, sessions, addresses, receive,
                          adapter::Transport::bind(io, SocketAddr::v4({127, 0, 0, 1}, 0)).value());
  }

  // Length-prefixed events.
  static std::vector<uint8_t> payload_of(const std::vector<std::vector<uint8_t>>& events) {
    std::vector<uint8_t> out;
    for (const auto& e : events) {
      const auto n = static_cast<uint32_t>(e.size());
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  }

  // A packet the peer seals for us.
  wire::SharedBytes sealed(uint16_t subprotocol, uint64_t stream, uint64_t sequence,
                           const std::vector<std::vector<uint8_t>>& events, uint8_t flags = 0) {
    std::vector<std::span<const uint8_t>> spans;
    for (const auto& e : events) spans.emplace_back(e);
    wire::PooledBuilder b = theirs.pool().acquire();
    const wire::SharedBytes built = wire::PacketBuilder::build_subprotocol(b, stream, sequence, spans, flags, subprotocol);
    return wire::SharedBytes::copy_of(built.span());  // received: a buffer of its own
  }

  // Hands a received datagram to acceptance as the receive path would.
  void accept(const wire::SharedBytes& datagram, const PeerAddr& from = v4(2)) {
    auto parsed = wire::PacketHeader::parse(wire::SharedBytes::copy_of(datagram.span()), from);
    ASSERT_TRUE(parsed.has_value());
    accept_data_packet(std::move(*parsed), kPeer, session, ctx);
  }

  // An opened packet as the dispatcher gets it.
  static wire::DecryptedPacket opened(uint16_t subprotocol, uint64_t stream, uint64_t sequence,
                                      const std::vector<std::vector<uint8_t>>& events, uint8_t flags = 0) {
    wire::PacketHeader h;
    h.subprotocol = subprotocol;
    h.stream_id = stream;
    h.sequence = sequence;
    h.flags = flags;
    h.event_count = static_cast<uint16_t>(events.size());
    const std::vector<uint8_t> p = payload_of(events);
    h.payload_len = static_cast<uint16_t>(p.size());
    return wire::DecryptedPacket{h, v4(2), wire::SharedBytes::copy_of(p)};
  }

  uint64_t drops(wire::DataPacketDrop why) const { return receive.counters->data_drop_count(why); }
};

}  // namespace qel::mesh::test
