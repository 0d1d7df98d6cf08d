// Two mesh nodes in processes of their own (tests/mesh/mesh_processes.hpp), each told to dial the
// other at the same moment, as two operators might: the two hold one session, and both dials end
// with success (one of them by giving way, "peer ok shared").
// Fresh processes each round, so every round is a first meeting; QEL_DIAL_AT_ONCE_ROUNDS sets the
// number of rounds (by hand, for a count over many).
//
// Both dials succeed in whichever order the two processes read their commands and datagrams, which
// no test between processes controls: when the two first messages cross, the higher id's gives way
// to the lower's; on a loaded machine one node may answer the other's first message before its own
// dial starts, and that dial, which the other node then leaves unanswered (it holds the session of
// its own dial, which the two share), gives way to the session it answered as soon as the other's
// packets come on it (tests/mesh/sessions/crossing_orders_test.cpp has every order on the manual
// clock). Each round prints what both dials answered, and the count of rounds where both succeeded
// is printed; a round asserts the session and a success, since an order no process test controls
// could end one dial otherwise (with 6 busy loops on the nodes' 3 cores, 1 round of 20 ended the
// higher id's dial "not installed" until a dial's install that finds the peer's entry changed since
// its read decided again; bench/crossing_load.sh with CASE=at-once counts the rounds).
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

int rounds() {
  const char* named = std::getenv("QEL_DIAL_AT_ONCE_ROUNDS");
  return named != nullptr && *named != '\0' ? std::max(1, std::atoi(named)) : 5;
}

std::optional<uint64_t> session_held(MeshProcess& a, const MeshProcess& b) {
  const auto held = a.held();
  if (!held) return std::nullopt;
  const auto it = held->find(b.id);
  return it == held->end() ? 0 : it->second.session;
}

TEST(DialAtOnce, TheTwoNodesHoldOneSessionAndADialSucceeds) {
  int both_ok = 0;
  const int n = rounds();
  for (int round = 1; round <= n; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The default dial time-out: a dial left without an answer would end after 5 s.
    MeshProcess a(NodeOptions{.seed = 1, .handshake_ms = 5000});
    MeshProcess b(NodeOptions{.seed = 2, .handshake_ms = 5000});
    ASSERT_TRUE(a.start() && b.start());
    MeshProcess& lower = a.id < b.id ? a : b;
    MeshProcess& higher = a.id < b.id ? b : a;

    std::optional<std::string> from_lower, from_higher;
    double lower_s = 0, higher_s = 0;
    const auto since = SteadyClock::now();
    std::thread by_lower([&] {
      from_lower = lower.dial_answer(higher);
      lower_s = seconds_since(since);
    });
    std::thread by_higher([&] {
      from_higher = higher.dial_answer(lower);
      higher_s = seconds_since(since);
    });
    by_lower.join();
    by_higher.join();
    ASSERT_TRUE(from_lower && from_higher);
    const bool ok = from_lower->starts_with("peer ok") && from_higher->starts_with("peer ok");
    EXPECT_TRUE(from_lower->starts_with("peer ok") || from_higher->starts_with("peer ok"))
        << "the lower id's dial: " << *from_lower << " (" << lower_s << " s); the higher's: " << *from_higher << " ("
        << higher_s << " s)";
    EXPECT_TRUE(eventually(
        [&] {
          const auto ab = session_held(a, b);
          const auto ba = session_held(b, a);
          return ab && ba && *ab != 0 && *ab == *ba;
        },
        2s))
        << "one session, held at both ends";
    if (ok) ++both_ok;
    std::printf("[ round %d ] lower id's dial: %s in %.3f s; higher id's dial: %s in %.3f s\n", round,
                from_lower->c_str(), lower_s, from_higher->c_str(), higher_s);
    a.kill9();
    b.kill9();
  }
  std::printf("[ dial at once ] both dials succeeded in %d of %d rounds\n", both_ok, n);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
