// The route header and route-hop frames: exact bytes, sizes, outcome codes and the replay window.

#include "tests/support/test_bytes.hpp"
#include "tests/wire/session_fixture.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/route.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using Outcome = RouteHopCheck::Outcome;
using testing::hex;
using testing::key_from;
using testing::SessionPair;
using testing::text;

// Computed independently of this code base (Python: struct, hashlib.blake2s).
constexpr const char* kRouteHeaderVector = "525410010300efbeadde8877665544332211";
constexpr const char* kFrameVector =
    "4852efcdab89674523010500000000000000525410010300efbeadde8877665544332211726f7574655de278914508d0b1333da3"
    "89ea81283e";

const RouteHeader kHeader{16, 1, 3, 0, 0xDEADBEEF, 0x1122334455667788ULL};

std::vector<uint8_t> frame(const Secret<32>& key, uint64_t sequence, std::span<const uint8_t> payload,
                           uint64_t session_id = testing::kFixedSessionId, const RouteHeader& header = kHeader) {
  // The buffer is exactly overhead plus payload, so the length check below fails if the encoder
  // writes fewer bytes than the frame it claims.
  std::vector<uint8_t> out(kRouteHopOverhead + payload.size());
  auto len = encode_route_hop_frame(key.span(), session_id, sequence, header, payload, out);
  EXPECT_TRUE(len);
  EXPECT_EQ(*len, out.size());
  return out;
}

// The route header is 18 bytes: parsing 17 of them fails, and in a frame it runs from offset 18 to
// 35.
TEST(RouteHeader, EncodesAndParsesByteForByte) {
  EXPECT_EQ(hex(kHeader.encode()), kRouteHeaderVector);
  auto bytes = testing::unhex(kRouteHeaderVector);
  auto parsed = RouteHeader::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kHeader);
  bytes[4] = 0xF5;  // the high route flag bits are not kept
  EXPECT_EQ(RouteHeader::parse(bytes)->flags, 0x05);
  // One byte short of the fixed header size must be refused, not read past.
  EXPECT_FALSE(RouteHeader::parse(std::span(bytes).first(17)));
  // A wrong first byte breaks the header magic, which is checked before any field is kept.
  bytes[0] = 'X';
  EXPECT_FALSE(RouteHeader::parse(bytes));
}

TEST(RouteHopFrame, MatchesTheFixedVectorAndVerifies) {
  SessionPair s;
  const auto f = frame(s.a.route_hop_send_key(), 5, text("route"));
  EXPECT_EQ(hex(f), kFrameVector);
  // Every frame carries 52 bytes of overhead: 2 for "HR", 8 session id, 8 sequence, 18 route
  // header and a 16-byte tag; "route" adds 5.
  EXPECT_EQ(f.size(), 52u + 5u);
  const auto check = verify_route_hop_frame(s.b, f);
  ASSERT_TRUE(check.accepted());
  EXPECT_EQ(hex(check.payload), hex(text("route")));
  // The payload is a view at offset 36, so it stays valid only while `f` lives.
  EXPECT_EQ(check.payload.data(), f.data() + 36) << "a view into the frame";
  EXPECT_EQ(check.session_id, testing::kFixedSessionId);
  EXPECT_EQ(check.sequence, 5u);
  EXPECT_EQ(check.header, kHeader);
  EXPECT_EQ(route_hop_session_id(f), testing::kFixedSessionId);
}

TEST(RouteHopFrame, SizesAndTheLargestPayload) {
  SessionPair s;
  const auto empty = frame(s.a.route_hop_send_key(), 0, {});
  EXPECT_EQ(empty.size(), 52u);
  EXPECT_TRUE(verify_route_hop_frame(s.b, empty).accepted());
  std::vector<uint8_t> largest(kRouteHopMaxPayload, 1);
  // A payload of kRouteHopMaxPayload fills a frame of exactly 8192 bytes, so that constant is 8192
  // - 52 = 8140.
  EXPECT_EQ(frame(s.a.route_hop_send_key(), 1, largest).size(), 8192u);
  std::vector<uint8_t> too_big(kRouteHopMaxPayload + 1);
  // 9000 bytes easily hold 8141 + 52, so the refusal comes from the payload limit, not from a
  // small buffer.
  std::vector<uint8_t> out(9000);
  EXPECT_FALSE(encode_route_hop_frame(s.a.route_hop_send_key().span(), 1, 2, kHeader, too_big, out));
}

TEST(RouteHopFrame, OutcomeCodes) {
  SessionPair s;
  const auto good = frame(s.a.route_hop_send_key(), 9, text("payload"));
  auto mutate = [&](std::size_t at) {
    auto f = good;
    f[at] ^= 0x01;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    Outcome outcome;
  };
  // At 51 bytes the frame still starts with "HR" but is one byte below the 52-byte minimum.
  std::vector<uint8_t> short_frame(good.begin(), good.begin() + 51);
  auto bad_route = good;
  // Offset 18 is the first byte of the embedded route header, and its magic is judged before the
  // tag.
  bad_route[18] = 'X';
  // All cases verify against the same `s.b` and in order: each tampered copy must fail without
  // recording sequence 9, or "genuine" would come out Replayed; "replayed" must follow "genuine".
  const Case cases[] = {
      {"51 bytes starting HR", short_frame, Outcome::NotRouteHop},
      {"not HR", mutate(0), Outcome::NotRouteHop},
      {"route header magic", bad_route, Outcome::BadRouteMagic},
      {"session id", mutate(2), Outcome::BadTag},
      {"sequence", mutate(10), Outcome::BadTag},
      {"route ttl", mutate(20), Outcome::BadTag},
      {"route flags", mutate(22), Outcome::BadTag},
      {"route destination", mutate(35), Outcome::BadTag},
      {"payload", mutate(36), Outcome::BadTag},
      {"tag", mutate(good.size() - 1), Outcome::BadTag},
      {"genuine", good, Outcome::Accepted},
      {"replayed", good, Outcome::Replayed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_route_hop_frame(s.b, c.frame).outcome, c.outcome);
  }
  // The numeric values of the outcome codes are pinned, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(Outcome::NotRouteHop), 0);
  EXPECT_EQ(static_cast<int>(Outcome::WindowBusy), 4);
  // The sender's own key does not verify its frames on the sending side.
  EXPECT_EQ(verify_route_hop_frame(s.a, good).outcome, Outcome::BadTag);
}

TEST(RouteHopFrame, BusyWindowDropsTheFrame) {
  SessionPair s;
  const auto f = frame(s.a.route_hop_send_key(), 1, text("x"));
  // Holding the window by hand makes the next verification find it taken.
  ASSERT_TRUE(s.b.route_hop_window().try_take());
  EXPECT_EQ(verify_route_hop_frame(s.b, f).outcome, Outcome::WindowBusy);
  s.b.route_hop_window().release();
  EXPECT_TRUE(verify_route_hop_frame(s.b, f).accepted()) << "a busy refusal records nothing";
}

TEST(RouteHopWindow, AgesAndOrder) {
  using V = RouteHopWindow::Verdict;
  struct Step {
    uint64_t sequence;
    V verdict;
  };
  // Age is the highest sequence seen minus the one checked: ages up to 128 are remembered and
  // accepted once, and age 129 or more is refused, e.g. 871 after 1000.
  const std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
      {"age 128 accepted once, 129 refused",
       {{1000, V::Accepted}, {872, V::Accepted}, {872, V::Replayed}, {871, V::Replayed}, {999, V::Accepted}}},
      {"out of order 5 3 4, then 5 again", {{5, V::Accepted}, {3, V::Accepted}, {4, V::Accepted}, {5, V::Replayed}}},
      {"the first frame fixes the highest; age 0 refused", {{7, V::Accepted}, {7, V::Replayed}, {0, V::Accepted}}},
      {"a jump of 128 keeps the old highest at age 128",
       {{10, V::Accepted}, {9, V::Accepted}, {138, V::Accepted}, {10, V::Replayed}, {9, V::Replayed}, {11, V::Accepted}}},
      {"a jump of 129 forgets everything before",
       {{10, V::Accepted}, {139, V::Accepted}, {11, V::Accepted}, {10, V::Replayed}, {139, V::Replayed}}},
      {"a jump of 64 moves the record into the older half",
       {{100, V::Accepted}, {99, V::Accepted}, {164, V::Accepted}, {100, V::Replayed}, {99, V::Replayed},
        {98, V::Accepted}}},
      {"top of the range", {{UINT64_MAX, V::Accepted}, {UINT64_MAX, V::Replayed}, {UINT64_MAX - 128, V::Accepted}}},
  };
  for (const auto& [name, steps] : scripts) {
    SCOPED_TRACE(name);
    // A fresh window per script keeps the scripts independent; its first frame sets the highest,
    // so 0 after 7 is age 7.
    RouteHopWindow w;
    for (const auto& step : steps) {
      EXPECT_EQ(w.check_and_update(step.sequence), step.verdict) << "sequence " << step.sequence;
    }
  }
}

}  // namespace
}  // namespace qel::wire
