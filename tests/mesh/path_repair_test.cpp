// Path repair: another way to a peer becomes a secondary candidate through the first hop.
#include "src/adapter/qel/mesh/path_repair.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qel::mesh {
namespace {

using namespace test;

constexpr uint64_t OWN = 1;
constexpr uint64_t P = 2;
constexpr uint64_t HOP = 3;

NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

// The fixture's route state is centred on OWN, its address book belongs to OWN, and `neighbours`
// maps neighbour ids to addresses: HOP at v4(3) and P at v4(2).
struct PathRepairTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<RouteState> routes = std::make_shared<RouteState>(key(OWN), clock);
  std::shared_ptr<AddressBook> book = std::make_shared<AddressBook>(OWN, clock);
  std::map<uint64_t, PeerAddr> neighbours{{HOP, v4(3)}, {P, v4(2)}};

  // Builds a repair aimed at P. The lookup lambda reads `neighbours` when it is called, so erasing
  // an entry before running the repair leaves that neighbour without an address. Without a
  // counter, no admission slot is handed back.
  PathRepair repair(std::shared_ptr<std::atomic<uint64_t>> in_flight = nullptr) {
    return PathRepair{routes, book,
                      [this](uint64_t n) -> std::optional<PeerAddr> {
                        auto it = neighbours.find(n);
                        if (it == neighbours.end()) return std::nullopt;
                        return it->second;
                      },
                      P, std::move(in_flight)};
  }
};

// The direct edge OWN→P is excluded, so the search takes OWN→HOP→P. The secondary candidate gets
// HOP's address v4(3) and the source through(HOP), and its rank is 3, the key count of [OWN, HOP,
// P].
TEST_F(PathRepairTest, ARepairAvoidsTheDirectEdgeAndMergesTheFirstHop) {
  routes->links().upsert(key(OWN), key(P), 0);
  routes->links().upsert(key(OWN), key(HOP), 0);
  routes->links().upsert(key(HOP), key(P), 0);
  EXPECT_TRUE(repair_path(repair()));
  const auto s = book->snapshot(P);
  ASSERT_TRUE(s && s->secondary);
  EXPECT_EQ(s->secondary->address, v4(3));
  EXPECT_EQ(s->secondary->source, CandidateSource::through(HOP));
  EXPECT_EQ(s->secondary->rank, 3) << "three node keys on the path";
}

// The first call fails because the excluded direct edge is the only way. The second fails because
// HOP has no address in `neighbours` even though the detour exists. Neither call leaves anything
// in the book for P.
TEST_F(PathRepairTest, NoOtherWayOrNoAddressForTheFirstHopMergesNothing) {
  routes->links().upsert(key(OWN), key(P), 0);
  EXPECT_FALSE(repair_path(repair()));
  routes->links().upsert(key(OWN), key(HOP), 0);
  routes->links().upsert(key(HOP), key(P), 0);
  neighbours.erase(HOP);
  EXPECT_FALSE(repair_path(repair()));
  EXPECT_FALSE(book->snapshot(P));
}

// Sixty-four admissions succeed and the sixty-fifth is refused. The counter stays at 64, so a
// refusal does not take a slot.
TEST(PathRepairAdmission, AtMostTheLimitAtOnce) {
  std::atomic<uint64_t> in_flight{0};
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(admit_path_repair(in_flight));
  EXPECT_FALSE(admit_path_repair(in_flight));
  EXPECT_EQ(in_flight.load(), 64u);
}

// The slot is taken before spawning, as a caller would do. The repair holds the same counter and
// gives the slot back when it finishes, so the count falls from 1 to 0. `merged` is true only if
// the join produced a value and that value is true.
TEST_F(PathRepairTest, ASpawnedRepairRunsAndGivesItsSlotBack) {
  routes->links().upsert(key(OWN), key(HOP), 0);
  routes->links().upsert(key(HOP), key(P), 0);
  auto in_flight = std::make_shared<std::atomic<uint64_t>>(0);
  ASSERT_TRUE(admit_path_repair(*in_flight));
  qel::test::ManualRuntime m;
  auto handle = spawn_path_repair(m.rt, repair(in_flight));
  const bool merged = m.rt.block_on([](runtime::JoinHandle<bool>& h) -> asio::awaitable<bool> {
    auto r = co_await h.join();
    co_return r && *r;
  }(handle));
  EXPECT_TRUE(merged);
  EXPECT_EQ(in_flight->load(), 0u);
  EXPECT_EQ(book->best_addr(P), v4(3));
}

}  // namespace
}  // namespace qel::mesh
