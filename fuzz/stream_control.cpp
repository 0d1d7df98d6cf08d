// Stream control messages (credit grants, retransmission requests, stream resets, acknowledgement
// ranges) arrive from peers: apply any sequence of them to a live session whose streams have
// packets in flight and packets received out of order, as the receive path does. Nothing may
// crash, credit never passes a stream's window, nothing in flight is made up, and a resend request
// never hands back more packets than are in flight.
//
// Input: a script of messages, each a kind byte (0x0B00 + kind % 4), an event count byte, then
// that many events, each a piece (u16 length and bytes).

#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/reliability/reliability_mode.hpp"
#include "wire/src/reliability/stream_table_reset.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kStreams = 3;
constexpr uint64_t kInFlight = 40;
constexpr uint32_t kWindow = 64'000;

struct NoTransfers final : BlobTransfer {
  void finish_transfer(uint64_t, uint64_t, std::string_view failure) override {
    if (failure.empty()) __builtin_trap();
    ++finished;
  }
  void on_transfer_chunk(uint64_t, uint64_t, uint64_t, std::span<const wire::SharedBytes>) override { __builtin_trap(); }
  std::shared_ptr<BlobStoreHandle> blob_store() const override { return nullptr; }
  asio::awaitable<void> serve_blob_transfer(std::shared_ptr<BlobStoreHandle>, uint64_t, uint64_t, BlobHash) override {
    __builtin_trap();
    co_return;
  }
  uint64_t finished = 0;
};

size_t in_flight(wire::StreamEntry& e) {
  return e.with_mode([](wire::ReliabilityMode& m) {
    auto* r = dynamic_cast<wire::ReliableMode*>(&m);
    return r ? r->in_flight_count() : 0;
  });
}

// One session of this node, kept across inputs: each input starts (as the previous one ends) from
// an emptied stream table with streams 1..3, each reliable, 40 packets in flight (sharing one
// payload), and on the receiving side packets 0..9 and 12 received.
struct LiveSession {
  ManualClock clock;
  wire::SessionKeys keys = [] {
    wire::SessionKeys k;
    k.session_id = 0x5E55;
    k.send_key.data()[0] = 7;
    return k;
  }();
  std::shared_ptr<wire::PeerSession> session = std::make_shared<wire::PeerSession>(
      keys, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000)), 2, false, 0, clock);
  wire::SharedBytes payload = [] {
    const std::string text = "event";
    const std::span<const uint8_t> ev(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    wire::SharedBytes p = wire::SharedBytes::allocate(4 + ev.size());
    wire::encode_events(std::span<const std::span<const uint8_t>>(&ev, 1), p.mutable_span());
    return p;
  }();

  wire::PeerSession& fresh() {
    wire::reset_stream_table(session->streams(), clock);
    wire::StreamTable& table = session->streams();
    for (uint64_t id = 1; id <= kStreams; ++id) {
      const uint64_t generation = table.open_stream_entry(id, true, 1, kWindow);
      // The 40 packets' credit (1,000 bytes each) and sequence numbers in one reservation.
      auto r = wire::reserve_stream_credit(session->streams_ptr(), id, keys.session_id, generation, 1000 * kInFlight,
                                           kInFlight, true);
      if (!r) __builtin_trap();
      r->guard.disarm();
      const uint64_t first = r->first_sequence;
      table.find_stream(id)->with_mode([&](wire::ReliabilityMode& m) {
        for (uint64_t sequence = first; sequence < first + kInFlight; ++sequence) {
          m.on_send(wire::SentPacket{sequence, id, payload, 1, wire::FLAG_RELIABLE});
        }
        for (uint64_t got : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) (void)m.on_receive(got);
      });
    }
    return *session;
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static LiveSession* live = [] {
    auto* l = new LiveSession();
    l->fresh();
    return l;
  }();
  fuzzing::FuzzInput in(data, size);
  wire::PeerSession* session = live->session.get();
  const fuzzing::AtInputEnd ready{[&] { live->fresh(); }};
  NoTransfers transfers;
  runtime::Notify credit;
  std::vector<wire::SharedBytes> events;
  for (int message = 0; message < 64 && !in.empty(); ++message) {
    const uint8_t kind = in.u8() % 4;
    const uint8_t count = in.u8();
    events.clear();
    for (uint8_t i = 0; i < count && !in.empty(); ++i) events.push_back(wire::SharedBytes::copy_of(in.piece()));
    switch (kind) {
      case 0: apply_credit_grants(events, *session, credit); break;
      case 1: {
        const auto resent = rebuild_requested(events, *session, credit);
        if (resent.size() > events.size() * kInFlight) __builtin_trap();
        for (const auto& d : resent) {
          if (d.size() < wire::kHeaderLen + wire::kPacketTagLen) __builtin_trap();
        }
        break;
      }
      case 2: apply_stream_resets(events, *session, 0x5E, &transfers); break;
      case 3: apply_ack_ranges(events, *session, credit); break;
    }
    for (uint64_t id = 1; id <= kStreams; ++id) {
      auto e = session->streams().find_stream(id);
      if (!e) continue;
      if (e->credit_available() > kWindow) __builtin_trap();
      if (in_flight(*e) > kInFlight) __builtin_trap();
    }
  }
  return 0;
}
