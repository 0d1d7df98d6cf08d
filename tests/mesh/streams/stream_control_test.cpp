// Stream control messages: the three fixed records byte for byte, and what a node does with each
// of the four kinds it receives.
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"

#include "tests/mesh/stream_fixture.hpp"
#include "tests/support/test_bytes.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/reliability/ack_ranges.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::stream_header;
using test::StreamPair;
using wire::testing::hex;
using wire::testing::unhex;

wire::SharedBytes bytes(std::span<const uint8_t> b) { return wire::SharedBytes::copy_of(b); }
template <typename Record>
wire::SharedBytes record(const Record& r) {
  std::array<uint8_t, Record::kLen> out{};
  r.encode(out);
  return bytes(out);
}

// All four records are fixed-size blocks of little-endian u64 fields in declaration order, and
// each decoder accepts only its exact length.
TEST(StreamControlRecords, EncodeByteForByteAndDecodeOnlyTheirExactLength) {
  std::array<uint8_t, 24> grant{};
  // Worked: the id 0x0102030405060708 is written low byte first as 08 07 … 01, and 10000 (0x2710)
  // is written as 10 27 followed by six zero bytes.
  CreditGrant{0x0102030405060708, 10000, 0xFFFFFFFFFFFFFFFF}.encode(grant);
  EXPECT_EQ(hex(grant), "0807060504030201" "1027000000000000" "ffffffffffffffff");
  std::array<uint8_t, 24> request{};
  RetransmitRequest{7, 4, 0x8000000000000001}.encode(request);
  EXPECT_EQ(hex(request), "0700000000000000" "0400000000000000" "0100000000000080");
  std::array<uint8_t, 8> reset{};
  StreamReset{0x2000000000000009}.encode(reset);
  EXPECT_EQ(hex(reset), "0900000000000020");

  EXPECT_EQ(CreditGrant::decode(grant), (CreditGrant{0x0102030405060708, 10000, ~uint64_t{0}}));
  EXPECT_EQ(RetransmitRequest::decode(request), (RetransmitRequest{7, 4, 0x8000000000000001}));
  EXPECT_EQ(StreamReset::decode(reset), StreamReset{0x2000000000000009});
  // A grant and a request take exactly 24 bytes. Shorter inputs and longer ones, such as 25 or 32
  // bytes, give an empty result rather than a decode of the first 24 bytes.
  for (size_t len : {0, 8, 23, 25, 32}) {
    const std::vector<uint8_t> b(len, 1);
    EXPECT_FALSE(CreditGrant::decode(b)) << len;
    EXPECT_FALSE(RetransmitRequest::decode(b)) << len;
  }
  // A reset takes exactly 8 bytes, so 7 and 9 are both refused.
  EXPECT_FALSE(StreamReset::decode(std::vector<uint8_t>(7)));
  EXPECT_FALSE(StreamReset::decode(std::vector<uint8_t>(9)));
}

// The restart record, this project's (sent only to a peer that announces
// "qel.reliable.stream_restart@1"): the stream id and the restart point. A decoder of another
// build takes only 8-byte events on 0x0B02, so it skips the record; as a whole 0x0B02 payload it is
// the u32 length 16, then the two fields.
TEST(StreamControlRecords, TheRestartRecordByteForByte) {
  // The record is 16 bytes: the stream id, then the point where the stream starts again.
  std::array<uint8_t, 16> restart{};
  StreamRestart{0x2000000000000009, 0x0102030405060708}.encode(restart);
  EXPECT_EQ(hex(restart), "0900000000000020" "0807060504030201");
  EXPECT_EQ(StreamRestart::decode(restart), (StreamRestart{0x2000000000000009, 0x0102030405060708}));
  // Worked: 0c followed by seven zero bytes is 12 little-endian, so this input decodes to stream 5
  // restarting at 12.
  EXPECT_EQ(StreamRestart::decode(unhex("0500000000000000" "0c00000000000000")), (StreamRestart{5, 12}));
  EXPECT_FALSE(StreamReset::decode(restart)) << "the plain reset decoder skips it";
  for (size_t len : {0, 8, 15, 17, 24}) EXPECT_FALSE(StreamRestart::decode(std::vector<uint8_t>(len, 1))) << len;
  // In a packet, as the flush task sends it.
  const std::array<std::span<const uint8_t>, 1> events = {std::span<const uint8_t>(restart)};
  // Each event is preceded by its length as a u32. So one 16-byte event needs 4 + 16 bytes, and
  // its length 16 appears as 10000000.
  std::vector<uint8_t> payload(4 + 16);
  wire::encode_events(events, payload);
  EXPECT_EQ(hex(payload), "10000000" "0900000000000020" "0807060504030201");
}

// The cases show that bit 61 alone, and bit 61 with the low 16 bits set, count as blob transfer
// ids. Setting bit 48 as well does not, and neither does a small id such as 0x0B00.
TEST(StreamControlRecords, BlobTransferStreamIds) {
  EXPECT_TRUE(is_blob_transfer_stream(uint64_t{1} << 61));
  EXPECT_TRUE(is_blob_transfer_stream((uint64_t{1} << 61) | 0xFFFF));
  EXPECT_FALSE(is_blob_transfer_stream((uint64_t{1} << 61) | (uint64_t{1} << 48)));
  EXPECT_FALSE(is_blob_transfer_stream(0x0B00));
  // The control ids run from 0x0B00 to 0x0B03 inclusive. The neighbours on either side, 0x0AFF and
  // 0x0B04, are outside the range.
  EXPECT_TRUE(is_stream_control_id(0x0B00) && is_stream_control_id(0x0B03));
  EXPECT_FALSE(is_stream_control_id(0x0B04) || is_stream_control_id(0x0AFF));
}

// This counts the packets still held for resend. The cast is to a reference, so it throws
// std::bad_cast if the stream's mode is not ReliableMode.
size_t in_flight(wire::StreamEntry& e) {
  return e.with_mode([](wire::ReliabilityMode& m) { return dynamic_cast<wire::ReliableMode&>(m).in_flight_count(); });
}

TEST(CreditGrantReceipt, RefillsCreditReleasesAcknowledgedPacketsAndSkipsMalformedEvents) {
  StreamPair p;
  auto e = test::sent_stream(p, 5, 6);
  ASSERT_EQ(e->bytes_sent(), 6000u);
  runtime::Notify credit;
  auto woken = credit.notified();
  // The 23- and 25-byte events are skipped as malformed, and stream 99 has no entry. So stream 5
  // counts exactly one grant, and the bad events don't stop the good one.
  const std::vector<wire::SharedBytes> events = {
      bytes(std::vector<uint8_t>(23, 0)),
      record(CreditGrant{5, 4000, 4}),
      bytes(std::vector<uint8_t>(25, 0)),
      record(CreditGrant{99, 4000, 4}),  // no such stream
  };
  apply_credit_grants(events, *p.a.session, credit);
  EXPECT_EQ(e->grants_received(), 1u);
  EXPECT_EQ(e->bytes_acknowledged(), 4000u);
  // Worked: 6000 bytes were sent and the grant reports 4000 consumed, so 2000 bytes remain charged
  // against the 65,536-byte window.
  EXPECT_EQ(e->credit_available(), 65536u - 2000u);
  // With ack 4, only sequences 4 and 5 out of the six sent stay held for resend.
  EXPECT_EQ(in_flight(*e), 2u) << "0 .. 3 acknowledged";
  EXPECT_TRUE(runtime::detail::poll_now(*woken.op())) << "waiting senders are woken";

  // A stream closed less than 2 s ago takes no grant.
  wire::StreamTable& t = p.a.session->streams();
  // The stream is closed and reopened under the same id. The grant sent for the old entry must not
  // count on the new one, so grants_received stays 0.
  ASSERT_EQ(t.close_stream(5, p.a.session->session_id(), e->generation()), wire::CloseStatus::kClosed);
  t.open_stream_entry(5, true, 1, 65536);
  const std::vector<wire::SharedBytes> later = {record(CreditGrant{5, 1000, 0})};
  apply_credit_grants(later, *p.a.session, credit);
  EXPECT_EQ(t.find_stream(5)->grants_received(), 0u);
}

TEST(AckRangesReceipt, AppliesWellFormedRecordsOnly) {
  struct Case {
    const char* name;
    std::vector<wire::AckRange> ranges;  // written as given
    bool applied;
  };
  // A record is applied only if its ranges are half-open, nonempty, strictly descending, not
  // touching, and start above the base. One bad range refuses the whole record, base included.
  const Case cases[] = {
      {"descending", {{20, 25}, {10, 15}}, true},
      {"ascending", {{10, 15}, {20, 25}}, false},
      {"touching", {{15, 25}, {10, 15}}, false},
      {"empty range", {{20, 20}}, false},
      {"at the base", {{5, 9}}, false},
  };
  for (const Case& c : cases) {
    StreamPair p;
    auto e = test::sent_stream(p, 3, 30);
    runtime::Notify credit;
    // Layout: the stream id, the base, then 16 bytes per range (start, then end), all
    // little-endian u64.
    std::vector<uint8_t> raw(16 + 16 * c.ranges.size());
    wire::store_le<uint64_t>(raw.data(), 3);
    wire::store_le<uint64_t>(raw.data() + 8, 5);
    for (size_t k = 0; k < c.ranges.size(); ++k) {
      wire::store_le<uint64_t>(raw.data() + 16 + 16 * k, c.ranges[k].start);
      wire::store_le<uint64_t>(raw.data() + 24 + 16 * k, c.ranges[k].end);
    }
    const std::vector<wire::SharedBytes> events = {bytes(raw)};
    apply_ack_ranges(events, *p.a.session, credit);
    // Worked: of 30 packets, base 5 releases 0 to 4, and the ranges 20 to 24 and 10 to 14 release
    // 10 more, leaving 15. A refused record leaves all 30 held.
    EXPECT_EQ(in_flight(*e), c.applied ? 30u - 5u - 10u : 30u) << c.name;
  }
  // Lengths: 17 ranges (288 bytes) and a length that is no multiple of 16 are refused.
  StreamPair p;
  auto e = test::sent_stream(p, 3, 100, 1 << 20);
  runtime::Notify credit;
  std::vector<wire::AckRange> seventeen;
  // The ranges are well formed and descending, from {90,92} down to {10,12}, above the zero base.
  // Only the count of 17 can cause the refusal.
  for (uint64_t k = 0; k < 17; ++k) seventeen.push_back({90 - 5 * k, 92 - 5 * k});
  std::vector<uint8_t> long_record(16 + 16 * 17);
  wire::store_le<uint64_t>(long_record.data(), 3);
  for (size_t k = 0; k < 17; ++k) {
    wire::store_le<uint64_t>(long_record.data() + 16 + 16 * k, seventeen[k].start);
    wire::store_le<uint64_t>(long_record.data() + 24 + 16 * k, seventeen[k].end);
  }
  // A valid one-range record plus a trailing byte, so its length is not a multiple of 16.
  std::vector<uint8_t> odd = wire::encode_ack_ranges(3, 1, std::vector<wire::AckRange>{{5, 6}});
  odd.push_back(0);
  const std::vector<wire::SharedBytes> events = {bytes(long_record), bytes(odd)};
  apply_ack_ranges(events, *p.a.session, credit);
  EXPECT_EQ(in_flight(*e), 100u);
}

// This records every finish_transfer call and checks that each came from kResetter. The other
// overrides do nothing, since the reset path only needs to fail transfers.
struct RecordingTransfers final : BlobTransfer {
  void finish_transfer(uint64_t peer, uint64_t id, std::string_view failure) override {
    EXPECT_EQ(peer, kResetter);
    finished.emplace_back(id, std::string(failure));
  }
  void on_transfer_chunk(uint64_t, uint64_t, uint64_t, std::span<const wire::SharedBytes>) override {}
  std::shared_ptr<BlobStoreHandle> blob_store() const override { return nullptr; }
  asio::awaitable<void> serve_blob_transfer(std::shared_ptr<BlobStoreHandle>, uint64_t, uint64_t, BlobHash) override {
    co_return;
  }
  static constexpr uint64_t kResetter = 0xA11CE;
  std::vector<std::pair<uint64_t, std::string>> finished;
};

TEST(StreamResetReceipt, StartsTheReceivingSideOverAndFailsBlobTransfersEvenWithoutAStream) {
  StreamPair p;
  const uint64_t blob = (uint64_t{1} << 61) | 7;
  // Packet 10 starts the stream, then 12 arrives ahead of 11 and is held. This gives the reset
  // buffered state to discard.
  p.receive(stream_header(blob, 10, wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START));
  ASSERT_EQ(p.receive(stream_header(blob, 12, wire::FLAG_RELIABLE)).verdict, ReceiveVerdict::Hold);
  wire::StreamTable& t = p.b.session->streams();
  auto e = t.find_stream(blob);
  ASSERT_EQ(t.hold_packet(*e, wire::DecryptedPacket{stream_header(blob, 12, wire::FLAG_RELIABLE), test::kFrom,
                                                    wire::SharedBytes::zeroed(100)}),
            wire::HoldOutcome::Held);
  // The consumed total is noted before the reset, to show afterwards that the reset leaves it
  // unchanged.
  const uint64_t consumed = e->bytes_consumed();

  RecordingTransfers transfers;
  const uint64_t unknown_blob = (uint64_t{1} << 61) | 8;
  // The events are: a reset for the open blob stream, a 9-byte event that is skipped, a reset for
  // a blob id with no entry, and a reset for 0x0C00, which is not a blob id. So two transfers
  // fail.
  const std::vector<wire::SharedBytes> events = {record(StreamReset{blob}), bytes(std::vector<uint8_t>(9, 0)),
                                                 record(StreamReset{unknown_blob}), record(StreamReset{0x0C00})};
  apply_stream_resets(events, *p.b.session, RecordingTransfers::kResetter, &transfers);
  apply_stream_resets(events, *p.b.session, 0, &transfers);  // an unknown sender fails nothing
  ASSERT_EQ(transfers.finished.size(), 2u);
  // The failure reported for a reset stream is kHolderResetText.
  EXPECT_EQ(transfers.finished[0], (std::pair<uint64_t, std::string>{blob, std::string(kHolderResetText)}));
  EXPECT_EQ(transfers.finished[1].first, unknown_blob);
  EXPECT_EQ(t.find_stream(blob), e) << "the entry stays";
  EXPECT_EQ(e->held_bytes(), 0u);
  EXPECT_EQ(t.held_packet_count(), 0u);
  // The reset clears the held packet, the highest sequence seen and the cumulative point, but
  // keeps the entry itself.
  EXPECT_EQ(e->highest_received(), 0u);
  EXPECT_EQ(e->with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); }), 0u);
  EXPECT_EQ(e->bytes_consumed(), consumed);
  // The next first packet of the peer starts the stream again.
  EXPECT_EQ(p.receive(stream_header(blob, 50, wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START)).verdict,
            ReceiveVerdict::Deliver);

  apply_stream_resets(events, *p.b.session, RecordingTransfers::kResetter, nullptr);  // without transfers installed nothing fails
}

TEST(RetransmitRequestReceipt, RebuildsTheRequestedPacketsUnderNewCountersForTheirDestination) {
  StreamPair p;
  auto e = test::sent_stream(p, 2, 6);
  // Bit k of the mask asks for base + 1 + k. With base 1 and 0b101, that means 2 and 4, and bit 1
  // (sequence 3) being clear marks 3 as received. The 16-byte event is skipped, and stream 77 does
  // not exist.
  const std::vector<wire::SharedBytes> events = {record(RetransmitRequest{2, 1, 0b101}),  // 1, 2 and 4
                                                 bytes(std::vector<uint8_t>(16, 0)),
                                                 record(RetransmitRequest{77, 0, 1})};
  runtime::Notify credit;
  auto woken = credit.notified();
  const auto datagrams = rebuild_requested(events, *p.a.session, credit);
  ASSERT_EQ(datagrams.size(), 3u);
  std::vector<uint64_t> sequences;
  // Each resent datagram opens with B's keys, keeps its original sequence, and carries that
  // packet's own "packet N" payload under the plain reliable flag.
  for (const auto& d : datagrams) {
    auto opened = qel::test::open_captured(d.span(), p.keys.b);
    ASSERT_TRUE(opened);
    sequences.push_back(opened->header.sequence);
    EXPECT_EQ(opened->header.flags, wire::FLAG_RELIABLE);
    ASSERT_EQ(opened->events.size(), 1u);
    EXPECT_EQ(std::string(opened->events[0].begin(), opened->events[0].end()),
              "packet " + std::to_string(opened->header.sequence));
  }
  EXPECT_EQ(sequences, (std::vector<uint64_t>{1, 2, 4}));
  // Only 3 leaves the held set; the packets that were asked for stay held until acknowledged.
  EXPECT_EQ(in_flight(*e), 5u) << "3, shown received, left the window";
  EXPECT_TRUE(runtime::detail::poll_now(*woken.op())) << "a sender waiting for room is woken";
  EXPECT_TRUE(rebuild_requested(events, *p.a.session, credit).empty()) << "a base not above the last one is ignored";

  // A request for no stream of the session wakes nobody.
  runtime::Notify idle;
  auto not_woken = idle.notified();
  const std::vector<wire::SharedBytes> unknown = {record(RetransmitRequest{77, 0, 1})};
  EXPECT_TRUE(rebuild_requested(unknown, *p.a.session, idle).empty());
  EXPECT_FALSE(runtime::detail::poll_now(*not_woken.op()));

  // When the request came from the peer's known address, the resend goes where the session table
  // routes it. Any other address is answered directly at that address.
  EXPECT_EQ(resend_destination(*p.a.sessions.table, test::kNodeB, p.addr_b), SessionDestination::of(*p.a.sessions.table->get(test::kNodeB)));
  const auto elsewhere = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 4999));
  EXPECT_EQ(resend_destination(*p.a.sessions.table, test::kNodeB, elsewhere), SessionDestination::direct(elsewhere));
}

TEST(SessionDestinationTest, RelayedSessionsGoRoutedBehindARouteHeader) {
  const auto relay = wire::PeerAddr::relay(wire::SocketAddr::v4({127, 0, 0, 1}, 7000), 3);
  // The entry has a relayed route and the node id 0x1234.
  SessionTableEntry e{SessionRoute::relayed(relay), nullptr, 0x1234, {}, 0};
  const SessionDestination to = SessionDestination::of(e);
  EXPECT_TRUE(to.routed);
  // Framing puts an 18-byte route header before the 3-byte packet, 21 bytes in all.
  const auto framed = to.frame(bytes(std::vector<uint8_t>{1, 2, 3}), 0xAAAABBBBCCCCDDDD);
  ASSERT_EQ(framed.size(), 21u);
  const auto h = wire::RouteHeader::parse(framed.span());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ttl, 8);
  EXPECT_EQ(h->hop_count, 0);
  // The source keeps only the low 32 bits of the id passed to frame, so 0xAAAABBBBCCCCDDDD becomes
  // 0xCCCCDDDD. The destination is the entry's 0x1234.
  EXPECT_EQ(h->source, 0xCCCCDDDDu);
  EXPECT_EQ(h->destination, 0x1234u);
  // The same relay address under a direct route is not routed, because only the route kind
  // decides.
  SessionTableEntry direct{SessionRoute::direct(relay), nullptr, 0x1234, {}, 0};
  EXPECT_FALSE(SessionDestination::of(direct).routed) << "only a relayed entry goes routed";
}

}  // namespace
}  // namespace qel::mesh
