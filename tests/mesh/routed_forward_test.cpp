// Routed datagrams passed on towards their destination: the header one hop older, in place when
// the buffer is the receiver's alone.
#include "src/adapter/qel/mesh/routed_forward.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/recording_sink.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// The destination node id: routed() writes it into header bytes 10 to 17, least significant byte
// first, and the fixture's constructor maps it to v4(9), the address every forwarded datagram is
// expected at.
constexpr uint64_t kDest = 9;

struct RoutedForwardTest : ::testing::Test {
  ManualClock clock;
  AddressBook book{1, clock};
  BlockedAddrSet blocked;
  RecordingSink sink;

  RoutedForwardTest() { book.note_session_addr(kDest, v4(9)); }

  // Each byte starts as its own index, so any byte the forward changes by mistake shows in the
  // whole-buffer comparison; the header fields then overwrite bytes 0 to 5 and the destination id
  // bytes 10 to 17.
  static wire::SharedBytes routed(uint8_t ttl, uint8_t hops, uint8_t flags, size_t len = 100) {
    wire::SharedBytes d = wire::SharedBytes::allocate(len);
    auto out = d.mutable_span();
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i);
    out[0] = 'R';
    out[1] = 'T';
    out[2] = ttl;
    out[3] = hops;
    out[4] = flags;
    out[5] = 0x77;
    for (int i = 0; i < 8; ++i) out[10 + i] = static_cast<uint8_t>(kDest >> (8 * i));
    return d;
  }
  // The buffer is moved in, so a caller that holds no other copy hands over a uniquely held
  // buffer; the last flag of the refs is false here, and the refusal test sets it to true.
  RoutedForward forward(wire::SharedBytes d) {
    const auto header = wire::RouteHeader::parse(d.span());
    EXPECT_TRUE(header);
    return forward_routed_datagram(RoutedForwardRefs{book, blocked, sink, false}, std::move(d), *header);
  }
};

TEST_F(RoutedForwardTest, TheHeaderIsRewrittenOneHopOlder) {
  struct Case {
    uint8_t ttl, hops, flags;
    uint8_t ttl_after, hops_after, flags_after;
  };
  // Worked cases: ttl drops by one (1 becomes 0 and is still sent), hops rises by one but stays at
  // 255, and flags keep only their low four bits (0xF3 becomes 0x03).
  const Case cases[] = {{1, 0, 0, 0, 1, 0}, {8, 3, 0xF3, 7, 4, 0x03}, {2, 255, 0x0F, 1, 255, 0x0F}};
  for (const Case& c : cases) {
    // The expected bytes come from a separate buffer, because forwarding may rewrite the forwarded
    // one in place.
    const wire::SharedBytes in = routed(c.ttl, c.hops, c.flags);
    std::vector<uint8_t> expect(in.span().begin(), in.span().end());
    expect[2] = c.ttl_after;
    expect[3] = c.hops_after;
    expect[4] = c.flags_after;
    EXPECT_TRUE(forward(routed(c.ttl, c.hops, c.flags)).sent);
    const auto sent = sink.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, v4(9));
    EXPECT_EQ(sent[0].bytes, expect) << int(c.ttl) << "/" << int(c.hops) << "/" << int(c.flags);
  }
}

TEST_F(RoutedForwardTest, TtlZeroNoAddressABlockedAddressAndRouteHopModeAreRefused) {
  EXPECT_FALSE(forward(routed(0, 0, 0)).sent);
  book.note_session_addr(kDest + 1, v4(10));
  auto other = routed(3, 0, 0);
  // Only the low byte changes, so the destination becomes kDest + 2: it is next to the known kDest
  // + 1 but is not in the book itself.
  other.mutable_span()[10] = static_cast<uint8_t>(kDest + 2);  // nobody known
  EXPECT_FALSE(forward(other).sent);
  blocked.insert(v4(9));
  EXPECT_FALSE(forward(routed(3, 0, 0)).sent);
  blocked.remove(v4(9));
  const auto d = routed(3, 0, 0);
  // With the flag set, a datagram that would otherwise be sent (ttl 3, a known and unblocked
  // address) is refused.
  EXPECT_FALSE(forward_routed_datagram(RoutedForwardRefs{book, blocked, sink, true}, d, *wire::RouteHeader::parse(d)).sent);
  // None of the four refusals reached the sink.
  EXPECT_TRUE(sink.take().empty());
}

TEST_F(RoutedForwardTest, AUniquelyHeldBufferIsRewrittenInPlaceAndASharedOneCopied) {
  wire::SharedBytes alone = routed(3, 0, 0);
  const uint8_t* where = alone.data();
  // Moved in with no other holder, the buffer is rewritten where it lies, so the sent data pointer
  // equals the one taken before the move.
  const RoutedForward in_place = forward(std::move(alone));
  EXPECT_TRUE(in_place.sent);
  EXPECT_FALSE(in_place.copied);
  wire::SharedBytes shared = routed(3, 0, 0);
  // A second holder makes the buffer shared, so forward must copy: the holder keeps ttl 3 while
  // the copy goes out with ttl 2.
  const wire::SharedBytes other_holder = shared;
  const RoutedForward copied = forward(shared);
  EXPECT_TRUE(copied.copied);
  const auto sent = sink.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, where);
  EXPECT_NE(sent[1].data, other_holder.data());
  EXPECT_EQ(other_holder.span()[2], 3) << "the other holder's bytes are untouched";
  EXPECT_EQ(sent[1].bytes[2], 2);
}

TEST(StripRouteHeader, LeavesThePacketInTheSameBuffer) {
  wire::SharedBytes d = wire::SharedBytes::zeroed(86);
  const uint8_t* start = d.data();
  const wire::SharedBytes packet = strip_route_header(std::move(d));
  // An 86-byte datagram less its 18-byte route header leaves 68 bytes. The packet is a view that
  // starts 18 bytes into the same buffer and is still unique, because d was moved in.
  EXPECT_EQ(packet.size(), 68u);
  EXPECT_EQ(packet.data(), start + 18);
  EXPECT_TRUE(packet.unique());
}

}  // namespace
}  // namespace qel::mesh
