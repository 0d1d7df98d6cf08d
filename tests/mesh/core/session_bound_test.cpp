// The session bound's choices: which sessions go for a newcomer at the address bound and at the
// total bound, in what order, which never go, when a newcomer is refused, and the notes of gone
// sessions leaving.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/session_bound.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

class SessionBoundTest : public ::testing::Test {
 protected:
  // A session of `n` from `from`, noted as the install notes it when `n` is unvouched.
  SessionRef add(uint64_t n, const PeerAddr& from) {
    const uint64_t sid = 0x1000 + n;
    auto session = std::make_shared<wire::PeerSession>(qel::test::make_session_pair(sid).a, from, 1, false, 0);
    sessions.insert_or_assign(n, SessionTableEntry{SessionRoute::direct(from), session, n, {}, 0, std::nullopt});
    const SessionRef ref{n, sid};
    if (!bindings.entity_of(n)) bound->note(ref, from, sessions, bindings);
    return ref;
  }
  void hear(uint64_t n) { sessions.get(n)->session->stamp_receive(1); }
  void vouch(uint64_t n) { ASSERT_EQ(bindings.bind_first(n, identity::EntityKeypair::generate().entity_id()), identity::BindOutcome::Bound); }
  void drop(const std::vector<SessionRef>& refs) {
    for (const SessionRef& r : refs) sessions.with_write(r.peer, [](auto& m, const auto& k) { m.erase(k); });
  }
  SessionBound::Room room(const PeerAddr& from, bool vouched = false) {
    return bound->make_room(from, vouched, sessions, bindings);
  }
  void use(size_t max_sessions, size_t per_addr) {
    bound = std::make_unique<SessionBound>(SessionLimits{max_sessions, per_addr});
  }

  SessionTable sessions;
  identity::IdentityBindingTable bindings;
  std::unique_ptr<SessionBound> bound = std::make_unique<SessionBound>(SessionLimits{100, 3});
};

TEST_F(SessionBoundTest, AtTheAddressBoundTheOldestUnheardSessionOfThatAddressGoes) {
  const SessionRef a = add(1, v4(5));
  const SessionRef b = add(2, v4(5));
  add(3, v4(5));
  add(4, v4(6));  // another address counts for itself
  EXPECT_TRUE(room(v4(6)).evict.empty());
  EXPECT_EQ(room(v4(5)).evict, std::vector<SessionRef>{a});

  // Heard ones go after every unheard one, oldest first among them as well.
  drop({a});
  add(5, v4(5));
  hear(2);
  hear(3);
  const auto heard_last = room(v4(5)).evict;
  EXPECT_EQ(heard_last, (std::vector<SessionRef>{SessionRef{5, 0x1005}}));
  drop(heard_last);
  add(6, v4(5));
  hear(6);
  EXPECT_EQ(room(v4(5)).evict, std::vector<SessionRef>{b}) << "all heard: the oldest";
}

TEST_F(SessionBoundTest, AVouchedNodeIsNeverCountedNorEvictedAndAVouchedNewcomerIsNotBoundByAddress) {
  vouch(1);
  add(1, v4(5));  // vouched at its install: not noted
  const SessionRef b = add(2, v4(5));
  add(3, v4(5));
  EXPECT_TRUE(room(v4(5)).evict.empty()) << "two unvouched sessions from the address";
  add(4, v4(5));
  vouch(2);  // announced since its install
  EXPECT_TRUE(room(v4(5)).evict.empty()) << "again two";
  add(5, v4(5));
  const auto evict = room(v4(5)).evict;
  ASSERT_EQ(evict.size(), 1u);
  EXPECT_NE(evict[0], b);
  EXPECT_EQ(evict[0].peer, 3u);
  EXPECT_TRUE(room(v4(5), /*vouched=*/true).evict.empty()) << "a vouched newcomer displaces nobody";
}

TEST_F(SessionBoundTest, AtTheTotalBoundAnUnvouchedSessionOfAnyAddressGoesAndOnlyVouchedOnesRefuseTheNewcomer) {
  use(4, 100);
  vouch(1);
  add(1, v4(1));
  const SessionRef b = add(2, v4(2));
  const SessionRef c = add(3, v4(3));
  add(4, v4(4));
  hear(2);
  EXPECT_EQ(room(v4(9)).evict, std::vector<SessionRef>{c}) << "the oldest unheard, of any address";
  drop({c});
  add(5, v4(5));
  EXPECT_EQ(room(v4(9), true).evict, (std::vector<SessionRef>{SessionRef{4, 0x1004}}))
      << "a vouched newcomer makes room the same way";
  drop({SessionRef{4, 0x1004}});
  add(6, v4(6));
  vouch(5);
  vouch(6);
  EXPECT_EQ(room(v4(9)).evict, std::vector<SessionRef>{b}) << "the heard one is the last unvouched";
  drop({b});
  add(7, v4(7));
  vouch(7);
  const SessionBound::Room full = room(v4(9));
  EXPECT_TRUE(full.refused) << "every session is a vouched node's";
  EXPECT_TRUE(full.evict.empty());
}

TEST_F(SessionBoundTest, ASessionOfTheNewcomersAddressMakesRoomUnderBothBounds) {
  use(3, 2);
  const SessionRef a = add(1, v4(5));
  add(2, v4(6));
  add(3, v4(5));
  EXPECT_EQ(room(v4(5)).evict, std::vector<SessionRef>{a}) << "one goes, and the total stays within its bound";
}

TEST_F(SessionBoundTest, NotesOfSessionsThatWentLeaveAndStayFewerThanTwiceTheSessions) {
  use(100, 3);
  // A churn of sessions that each go before the next comes.
  for (uint64_t n = 1; n <= 1000; ++n) {
    const SessionRef r = add(n, v4(static_cast<uint8_t>(n % 7)));
    (void)room(v4(9));
    drop({r});
    ASSERT_LE(bound->notes(), 64u + 2 * sessions.size()) << n;
  }
  // A replaced session is gone for the bound: its note does not count against its address.
  add(2000, v4(5));
  add(2001, v4(5));
  const SessionRef replaced = add(2002, v4(5));
  auto fresh = std::make_shared<wire::PeerSession>(qel::test::make_session_pair(0x9999).a, v4(5), 1, false, 0);
  sessions.insert_or_assign(replaced.peer, SessionTableEntry{SessionRoute::direct(v4(5)), fresh, replaced.peer, {}, 0, std::nullopt});
  EXPECT_TRUE(room(v4(5)).evict.empty());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
