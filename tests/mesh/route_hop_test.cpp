// Route-hop mode: the transit check, and frames verified on one session and re-tagged on the next.
#include "src/adapter/qel/mesh/route_hop.hpp"
#include "src/adapter/qel/mesh/routed_forward.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/recording_sink.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mesh {
// Tests transit_check, which decides whether this node may carry traffic from a previous hop
// admitted in subnet S to a next hop admitted in T. It checks a TransitGrant of rights and a
// GatedSubnetList against one epoch, generation and time. Tests also check handle_route_hop_frame,
// which verifies a frame on the previous hop's session, runs the check and re-encodes the frame on
// the next hop's session. The RouteHopTest fixture sets up sessions with P and H, a session-id
// index, an address for D that leads to H, and admission records. grant() installs settings that
// switch route-hop mode on, and while the mode is on forward_routed_datagram stops sending.
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::make_session_pair;
using qel::test::SessionPair;
using subnet::SubnetId;

// Seconds compared against the expiry_secs fields of admissions and grants in ReasonTable.
constexpr uint64_t kNow = 1'000'000;
// An arbitrary authority shared by the grants, admissions and gated lists that should match; other
// cases alter it.
const AuthorityKey kAuthority = [] {
  AuthorityKey k{};
  k.fill(7);
  return k;
}();

SubnetId sub(uint8_t a, uint8_t b = 0, uint8_t c = 0) { return SubnetId::from_levels(a, b, c); }

// An admission that passes the check called with epoch 2 and generation 5 at kNow, expiring 100 s
// later.
PeerAdmissionRecord admitted(SubnetId s) {
  return PeerAdmissionRecord{kAuthority, 5, kNow + 100, s, 2, PeerAdmissionRecord::kAdmitted};
}

TransitGrant grant_with(std::vector<std::pair<SubnetId, uint8_t>> rights) {
  return TransitGrant{kAuthority, 5, kNow + 100, 2, std::move(rights)};
}

GatedSubnetList gated_of(std::vector<SubnetId> gated) { return GatedSubnetList{kAuthority, 2, std::move(gated)}; }

// The result is the longest shared prefix of levels. Different tops give the global subnet.
// 10.0.30 and 10.0.5 give sub(10), which is also from_levels(10, 0, 0).
TEST(TransitCheck, CommonSubnetIsTheSharedTop) {
  EXPECT_EQ(common_subnet(sub(10, 1), sub(10, 2, 3)), sub(10));
  EXPECT_EQ(common_subnet(sub(10, 1), sub(10, 1)), sub(10, 1));
  EXPECT_EQ(common_subnet(sub(10, 1, 4), sub(10, 1)), sub(10, 1));
  EXPECT_EQ(common_subnet(sub(10, 1), sub(11, 1)), SubnetId::global());
  EXPECT_EQ(common_subnet(SubnetId::global(), sub(10)), SubnetId::global());
  EXPECT_EQ(common_subnet(sub(10, 0, 30), sub(10, 0, 5)), sub(10));
}

TEST(TransitCheck, ReasonTable) {
  struct Case {
    std::string what;
    TransitGrant grant;
    PeerAdmissionRecord previous;
    PeerAdmissionRecord next;
    GatedSubnetList gated;
    TransitVerdict verdict;
  };
  const auto with = [](PeerAdmissionRecord r, auto change) {
    change(r);
    return r;
  };
  const SubnetId s = sub(10, 1);
  const SubnetId t = sub(10, 2, 3);
  const TransitGrant ancestor = grant_with({{sub(10), kTransitAncestorRight}});
  // From the cases: an expiry equal to now is already stale. An expired grant is only stale when
  // it has rights; with none the verdict is NoAncestorRight. The gated walk climbs from S and from
  // T up to, but not including, the common subnet 10, and each gated subnet on it needs its own
  // gated right. An ancestor right must sit at the common subnet or above, and the global subnet
  // counts. When S equals T, the common subnet is S, so its own right suffices.
  const std::vector<Case> cases = {
      {"an ancestor right at the common subnet", ancestor, admitted(s), admitted(t), gated_of({}), TransitVerdict::Forward},
      {"the gated list of another authority", ancestor, admitted(s), admitted(t),
       GatedSubnetList{AuthorityKey{}, 2, {}}, TransitVerdict::Stale},
      {"the gated list of another epoch", ancestor, admitted(s), admitted(t), GatedSubnetList{kAuthority, 3, {}},
       TransitVerdict::Stale},
      {"previous hop of another authority", ancestor, with(admitted(s), [](auto& r) { r.authority[0] = 1; }),
       admitted(t), gated_of({}), TransitVerdict::Stale},
      {"previous hop of an old generation", ancestor, with(admitted(s), [](auto& r) { r.generation = 4; }),
       admitted(t), gated_of({}), TransitVerdict::Stale},
      {"previous hop of another epoch", ancestor, with(admitted(s), [](auto& r) { r.epoch = 1; }), admitted(t),
       gated_of({}), TransitVerdict::Stale},
      {"previous hop expiring this very second", ancestor, with(admitted(s), [](auto& r) { r.expiry_secs = kNow; }),
       admitted(t), gated_of({}), TransitVerdict::Stale},
      {"previous hop not admitted", ancestor, with(admitted(s), [](auto& r) { r.flags = 0; }), admitted(t),
       gated_of({}), TransitVerdict::NotAdmitted},
      {"next hop expired", ancestor, admitted(s), with(admitted(t), [](auto& r) { r.expiry_secs = kNow - 1; }),
       gated_of({}), TransitVerdict::Stale},
      {"next hop not admitted", ancestor, admitted(s), with(admitted(t), [](auto& r) { r.flags = 2; }), gated_of({}),
       TransitVerdict::NotAdmitted},
      {"an expired grant with rights", TransitGrant{kAuthority, 5, kNow, 2, {{sub(10), kTransitAncestorRight}}},
       admitted(s), admitted(t), gated_of({}), TransitVerdict::Stale},
      {"an expired grant without rights is not looked at", TransitGrant{kAuthority, 5, kNow, 2, {}}, admitted(s),
       admitted(t), gated_of({}), TransitVerdict::NoAncestorRight},
      {"a gated subnet on T's walk without the gated right", ancestor, admitted(s), admitted(t),
       gated_of({sub(10, 2)}), TransitVerdict::GatedRefused},
      {"a gated subnet on S's walk with the gated right", grant_with({{sub(10, 1), kTransitGatedRight}}), admitted(s),
       admitted(t), gated_of({sub(10, 1)}), TransitVerdict::Forward},
      {"T's walk visits 10.2.3 and 10.2", grant_with({{sub(10, 2, 3), kTransitGatedRight}}), admitted(s),
       admitted(t), gated_of({sub(10, 2), sub(10, 2, 3)}), TransitVerdict::GatedRefused},
      {"the common subnet is not walked", grant_with({{sub(10, 1), kTransitGatedRight}}), admitted(s), admitted(t),
       gated_of({sub(10)}), TransitVerdict::NoAncestorRight},
      {"no right anywhere", grant_with({{sub(10, 1), kTransitGatedRight}}), admitted(s), admitted(t), gated_of({}),
       TransitVerdict::NoAncestorRight},
      {"the root's right counts", grant_with({{SubnetId::global(), kTransitAncestorRight}}), admitted(s),
       admitted(t), gated_of({}), TransitVerdict::Forward},
      {"a right below the common subnet does not count", grant_with({{sub(10, 1), kTransitAncestorRight}}),
       admitted(s), admitted(t), gated_of({}), TransitVerdict::NoAncestorRight},
      {"S = T forwards on the subnet's own right", grant_with({{sub(10, 1), kTransitAncestorRight}}), admitted(s),
       admitted(s), gated_of({}), TransitVerdict::Forward},
      {"S = T forwards on an ancestor's right", ancestor, admitted(s), admitted(s), gated_of({}),
       TransitVerdict::Forward},
  };
  for (const Case& c : cases) {
    // Epoch 2, generation 5 and time kNow match the helpers above.
    EXPECT_EQ(transit_check(c.grant, c.previous, c.next, c.gated, 2, 5, kNow), c.verdict) << c.what;
  }
}

// This node (1) between a previous hop P (2) and a next hop H (3), towards destination D (9).
struct RouteHopTest : ::testing::Test {
  static constexpr uint64_t kP = 2, kH = 3, kD = 9;
  // Expiries in the fixture are derived from the wall clock, not kNow, so they lie in the future.
  ManualClock clock;  // wall clock far past kNow
  RouteHopState state;
  SessionTable sessions;
  // Maps a frame's session key id to the node that owns that session, which is how the previous
  // hop is found.
  wire::ShardedMap<uint64_t, uint64_t> session_ids;
  AddressBook book{1, clock};
  BlockedAddrSet blocked;
  RecordingSink sink;
  // Side a is this node's half of each session; P and H use side b.
  SessionPair with_p = make_session_pair(0x1111, 1);
  SessionPair with_h = make_session_pair(0x3333, 3);
  // Advanced per frame so the receiver's replay window accepts each new one.
  uint64_t p_sequence = 0;

  RouteHopTest() {
    add(kP, with_p.a, v4(2));
    add(kH, with_h.a, v4(3));
    // Gives D an address at v4(3), H's address, so frames towards D are sent to H.
    book.merge_route_candidate(kD, v4(3), kH, 2);
    const uint64_t now_secs = unix_nanos(clock.wall()) / 1'000'000'000;
    const auto record = [&](SubnetId s) {
      return PeerAdmissionRecord{kAuthority, 0, now_secs + 60, s, 0, PeerAdmissionRecord::kAdmitted};
    };
    // Admissions are keyed by node and session id. P sits in 10.1 and H in 10.2, so their common
    // subnet is 10, where grant() places the ancestor right. Epoch and generation 0 match the
    // installed grant.
    state.admissions().update(peer_admission_key(kP, 0x1111), [&](auto*, auto& add) {
      add = record(sub(10, 1));
      return 0;
    });
    state.admissions().update(peer_admission_key(kH, 0x3333), [&](auto*, auto& add) {
      add = record(sub(10, 2));
      return 0;
    });
  }
  void add(uint64_t n, const wire::SessionKeys& keys, const PeerAddr& addr) {
    auto s = std::make_shared<wire::PeerSession>(keys, addr, 1, false, 0, clock);
    // An existing entry is overwritten, so re-adding P swaps in a new session and a fresh replay
    // window.
    sessions.update(n, [&](SessionTableEntry* existing, std::optional<SessionTableEntry>& e) {
      SessionTableEntry entry{SessionRoute::direct(addr), s, n, {}, 0};
      if (existing) {
        *existing = std::move(entry);
      } else {
        e = std::move(entry);
      }
      return 0;
    });
    session_ids.update(keys.session_id, [&](auto*, std::optional<uint64_t>& e) {
      e = n;
      return 0;
    });
  }
  void grant(bool with_rights = true) {
    // An expiry 60 s past the wall clock keeps the grant valid. Without rights the transit check
    // refuses every frame. Installing settings turns route-hop mode on.
    auto s = std::make_shared<RouteHopSettings>();
    s->grant = TransitGrant{kAuthority, 0, 0, 0, {}};
    if (with_rights) s->grant->rights = {{sub(10), kTransitAncestorRight}};
    s->grant->expiry_secs = unix_nanos(clock.wall()) / 1'000'000'000 + 60;
    s->gated = GatedSubnetList{kAuthority, 0, {}};
    state.install(std::move(s));
  }
  RouteHopRefs refs() { return RouteHopRefs{state, sessions, session_ids, book, blocked, sink, clock}; }
  // A frame P sends us on its session, towards D.
  std::vector<uint8_t> frame_from_p(size_t payload_len = 40, uint8_t ttl = 4, uint64_t sequence = UINT64_MAX) {
    const wire::RouteHeader h{ttl, 1, 0xF2, 9, 0xABCD, kD};
    std::vector<uint8_t> payload(payload_len, 0x5A);
    // The frame buffer is the fixed overhead plus the payload.
    std::vector<uint8_t> out(wire::kRouteHopOverhead + payload_len);
    const uint64_t seq = sequence == UINT64_MAX ? p_sequence++ : sequence;
    EXPECT_TRUE(wire::encode_route_hop_frame(with_p.b.route_hop_send_key.span(), 0x1111, seq, h, payload, out));
    return out;
  }
};

TEST_F(RouteHopTest, WithoutAGrantFramesAreDroppedAndRoutedDatagramsForwarded) {
  // Without a grant, route-hop frames are dropped and plain routed datagrams are forwarded. After
  // the grant the roles swap.
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame_from_p()));
  EXPECT_TRUE(sink.take().empty());

  const wire::RouteHeader h{4, 0, 0, 0, 1, kD};
  // An 86-byte datagram whose route header is written at the front.
  wire::SharedBytes routed = wire::SharedBytes::zeroed(86);
  h.encode(routed.mutable_span().first<wire::kRouteHeaderLen>());
  EXPECT_TRUE(forward_routed_datagram(RoutedForwardRefs{book, blocked, sink, state.route_hop_mode()}, routed, h).sent);
  EXPECT_EQ(sink.take().size(), 1u);

  grant();
  EXPECT_FALSE(forward_routed_datagram(RoutedForwardRefs{book, blocked, sink, state.route_hop_mode()}, routed, h).sent);
  EXPECT_TRUE(handle_route_hop_frame(refs(), frame_from_p()));
  EXPECT_EQ(sink.take().size(), 1u);
}

TEST_F(RouteHopTest, AForwardedFrameIsRetaggedForTheNextHopOneHopOlder) {
  grant();
  ASSERT_TRUE(handle_route_hop_frame(refs(), frame_from_p(40, 1)));
  const auto sent = sink.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, v4(3));
  // H verifies it with its side of the session.
  wire::RouteHopWindow window;
  // H's receive key accepts the frame under H's session id 0x3333 at H's own sequence 0. TTL went
  // from 1 to 0, the second header field from 1 to 2, and 0xF2 came out as 0x02. The 40-byte
  // payload is unchanged.
  const auto check = wire::verify_route_hop_frame(with_h.b.route_hop_receive_key.span(), window, sent[0].bytes);
  ASSERT_TRUE(check.accepted());
  EXPECT_EQ(check.session_id, 0x3333u);
  EXPECT_EQ(check.sequence, 0u);
  EXPECT_EQ(check.header, (wire::RouteHeader{0, 2, 0x02, 9, 0xABCD, kD}));
  EXPECT_EQ(check.payload.size(), 40u);
  EXPECT_EQ(state.counters().forwarded.load(), 1u);
  // TTL 0 goes no further.
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame_from_p(40, 0)));
}

TEST_F(RouteHopTest, ReplaysForeignKeyIdsAndMissingHopsAreDropped) {
  grant();
  const auto frame = frame_from_p();
  EXPECT_TRUE(handle_route_hop_frame(refs(), frame));
  // The same key id and sequence fall inside the replay window and are rejected.
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame));  // same (key id, sequence)

  // The session-id index names P, but P's session carries another id now.
  add(kP, make_session_pair(0x2222, 2).a, v4(2));
  session_ids.update(0x1111, [&](uint64_t* e, auto&) {
    *e = kP;
    return 0;
  });
  // P's session now carries key id 0x2222, so a frame tagged 0x1111 no longer verifies, even
  // though the index names P.
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame_from_p()));

  add(kP, with_p.a, v4(2));  // back, with a fresh window
  EXPECT_TRUE(handle_route_hop_frame(refs(), frame_from_p()));
  blocked.insert(v4(3));
  // A blocked next-hop address drops the frame. Next, removing H's admission makes the transit
  // check fail. Of the frames in this test, only the first and the one after re-adding P are sent.
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame_from_p()));
  blocked.remove(v4(3));
  state.admissions().with_write(peer_admission_key(kH, 0x3333), [](auto& m, const auto& k) { m.erase(k); });
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame_from_p()));
  EXPECT_EQ(sink.take().size(), 2u);
}

TEST_F(RouteHopTest, TransitRefusalsAreCountedByReason) {
  grant(false);  // no rights at all: reason 3
  // A grant without rights fails the check, and the refusal is counted in slot 3 of refused, not
  // as forwarded.
  EXPECT_FALSE(handle_route_hop_frame(refs(), frame_from_p()));
  EXPECT_EQ(state.counters().refused[3].load(), 1u);
  EXPECT_EQ(state.counters().forwarded.load(), 0u);
}

TEST_F(RouteHopTest, PayloadsUpTo8140BytesAreFramed) {
  auto& next = *sessions.get(kH)->session;
  const wire::RouteHeader h{3, 0, 0, 0, 1, kD};
  // send_route_hop_frame needs no grant. 8140 payload bytes make an 8192-byte frame, so the
  // overhead is 52 bytes. One byte more is refused and sends nothing.
  EXPECT_TRUE(send_route_hop_frame(state, next, h, std::vector<uint8_t>(8140, 1), sink, v4(3)));
  EXPECT_FALSE(send_route_hop_frame(state, next, h, std::vector<uint8_t>(8141, 1), sink, v4(3)));
  const auto sent = sink.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 8192u);
  EXPECT_EQ(state.counters().forwarded.load(), 1u);
}

}  // namespace
}  // namespace qel::mesh
