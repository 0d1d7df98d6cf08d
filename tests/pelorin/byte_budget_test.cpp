#include "src/adapter/qel/pelorin/byte_budget.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace qel::pelorin {
inline namespace QEL_TEST_LOCAL {

CallerId caller(uint8_t b) {
  CallerId id{};
  id.fill(b);
  return id;
}

PermitKey key(uint8_t who, uint64_t call, uint64_t slot = 0, uint8_t kind = 0) {
  return PermitKey{caller(who), call, slot, kind};
}

// Small limits, so that every bound is reached with a few permits.
constexpr ByteLimits kLimits{.per_call = 100, .per_caller = 150, .node = 200};

struct Counts {
  uint64_t call, caller, node;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts(const ByteBudget& b, const PermitKey& k) {
  return {b.call_bytes(k), b.caller_bytes(k.caller_id), b.node_total()};
}

TEST(ByteBudget, APermitIsCountedPerCallPerCallerAndForTheNodeUntilItGoes) {
  auto budget = ByteBudget::create(kLimits);
  const PermitKey a = key(1, 7, 0, 0), a_other_slot = key(1, 7, 1, 0), a_other_kind = key(1, 7, 0, 2);
  {
    auto p1 = budget->try_acquire(a, 60);
    ASSERT_TRUE(p1);
    auto p2 = budget->try_acquire(a_other_slot, 30);
    auto p3 = budget->try_acquire(a_other_kind, 10);
    ASSERT_TRUE(p2 && p3);
    EXPECT_EQ(counts(*budget, a), (Counts{60, 100, 100}));
    EXPECT_EQ(budget->call_bytes(a_other_slot), 30u);
    EXPECT_EQ(budget->call_bytes(a_other_kind), 10u);
    EXPECT_FALSE(p1->released());
    EXPECT_EQ(p1->bytes(), 60u);
    EXPECT_EQ(p1->key(), a);

    BytePermit moved = std::move(*p1);  // a move hands the bytes on without releasing them
    EXPECT_TRUE(p1->released());
    EXPECT_EQ(budget->node_total(), 100u);
  }
  EXPECT_EQ(counts(*budget, a), (Counts{0, 0, 0}));
  EXPECT_EQ(budget->call_bytes(a_other_slot), 0u);
  EXPECT_EQ(budget->released_by_completion(), 0u);  // dropped, not completed
}

// Each limit refuses what would exceed it; a request above any limit can never be granted.
TEST(ByteBudget, TryAcquireRefusesWhatExceedsALimit) {
  auto budget = ByteBudget::create(kLimits);
  auto held_call = budget->try_acquire(key(1, 1), 90);  // caller 1: 90 of 150, call 1: 90 of 100
  auto held_node = budget->try_acquire(key(2, 1), 100);  // node: 190 of 200
  ASSERT_TRUE(held_call && held_node);

  struct Case {
    const char* name;
    PermitKey key;
    uint64_t bytes;
    BudgetError want;
  };
  const Case cases[] = {
      {"the call slot", key(1, 1), 11, {BudgetError::Kind::Exhausted}},
      {"the caller", key(1, 2), 61, {BudgetError::Kind::Exhausted}},
      {"the node", key(3, 1), 11, {BudgetError::Kind::Exhausted}},
      {"above the smallest limit", key(4, 1), 101, {BudgetError::Kind::TooLarge, 101, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = budget->try_acquire(c.key, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(budget->try_acquire(key(4, 1), 101).error().text(), "byte permit too large: 101 bytes (max 100)");
  EXPECT_EQ(counts(*budget, key(1, 1)), (Counts{90, 90, 190}));  // refusals count nothing

  // Exactly up to each limit is fine, and a permit of 0 bytes always is.
  EXPECT_TRUE(budget->try_acquire(key(1, 1), 10));
  EXPECT_TRUE(budget->try_acquire(key(3, 1), 10));
  auto empty = budget->try_acquire(key(5, 1), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(budget->call_bytes(key(5, 1)), 0u);
}

TEST(ByteBudget, ReleasingAPermitTwiceIsHarmless) {
  auto budget = ByteBudget::create(kLimits);
  auto other = budget->try_acquire(key(1, 1), 30);  // the same caller, the same call slot
  auto p = budget->try_acquire(key(1, 1), 40);
  ASSERT_TRUE(other && p);
  EXPECT_TRUE(release_byte_permit(*p));
  EXPECT_TRUE(p->released());
  EXPECT_EQ(counts(*budget, key(1, 1)), (Counts{30, 30, 30}));
  EXPECT_FALSE(release_byte_permit(*p));
  { BytePermit dropped = std::move(*p); }  // dropping it releases nothing either
  EXPECT_EQ(counts(*budget, key(1, 1)), (Counts{30, 30, 30}));
  BytePermit empty;
  EXPECT_FALSE(release_byte_permit(empty));
}

// Bytes taken without a permit go to exactly one permit; a second one over the same bytes breaks
// the accounting, and its release ends the process.
TEST(ByteBudgetDeathTest, ReleasingMoreThanTheCallHoldsIsFatal) {
  struct Case {
    const char* name;
    PermitKey taken, adopted;
  };
  const Case cases[] = {
      {"adopted twice", key(1, 1), key(1, 1)},
      {"against another call", key(1, 1), key(1, 2)},
      {"against another slot", key(1, 1, 0), key(1, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          auto budget = ByteBudget::create(kLimits);
          (void)budget->try_take(c.taken, 50);
          BytePermit first = budget->adopt(c.taken, 50);
          BytePermit second = budget->adopt(c.adopted, 50);
          release_byte_permit(first);
          release_byte_permit(second);
        },
        "BUG: byte permit released twice, or against the wrong call");
  }
}

TEST(ByteBudget, TakenBytesGoBackThroughTheirPermit) {
  auto budget = ByteBudget::create(kLimits);
  ASSERT_TRUE(budget->try_take(key(1, 1), 80));
  EXPECT_EQ(budget->node_total(), 80u);
  EXPECT_EQ(budget->try_take(key(1, 1), 21).error().kind, BudgetError::Kind::Exhausted);
  { BytePermit p = budget->adopt(key(1, 1), 80); }
  EXPECT_EQ(counts(*budget, key(1, 1)), (Counts{0, 0, 0}));
}

// The asynchronous side: a request waits until released bytes make room, and one whose wait ends
// otherwise (closed, aborted) holds nothing.
class ByteBudgetWaits : public ::testing::Test {
 protected:
  using Acquired = Result<BytePermit, BudgetError>;

  std::optional<BytePermit> grant(const PermitKey& k, uint64_t bytes) {
    auto r = budget_->try_acquire(k, bytes);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  runtime::JoinHandle<Acquired> acquire(const PermitKey& k, uint64_t bytes) {
    return m_.rt.spawn(budget_->acquire(k, bytes));
  }
  Acquired join(runtime::JoinHandle<Acquired>& h) {
    auto r = m_.rt.block_on(test::join_of(h));
    EXPECT_TRUE(r) << "the acquiring task did not finish";
    if (!r) return Err{BudgetError{}};
    return std::move(*r);
  }
  bool settled() { return test::settle(m_.rt); }

  test::ManualRuntime m_;
  std::shared_ptr<ByteBudget> budget_ = ByteBudget::create(kLimits);
};

TEST_F(ByteBudgetWaits, ARequestWaitsForItsCallersShareThenInLineForTheNode) {
  auto mine = grant(key(1, 1), 100);    // caller 1: 100 of 150
  auto theirs = grant(key(2, 1), 100);  // the node: 200 of 200
  ASSERT_TRUE(mine && theirs);
  auto first_in_line = acquire(key(3, 1), 100);
  ASSERT_TRUE(test::wait_until([&] { return budget_->call_bytes(key(3, 1)) == 100; }));  // at the node

  auto waiting = acquire(key(1, 2), 60);  // needs room in caller 1's share first
  ASSERT_TRUE(settled());
  EXPECT_EQ(budget_->call_bytes(key(1, 2)), 0u);

  mine.reset();  // room for caller 1; the node's bytes go to the request ahead in line
  auto first = join(first_in_line);
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::wait_until([&] { return budget_->call_bytes(key(1, 2)) == 60; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(budget_->node_total(), 200u);  // still in line for the node's bytes

  theirs.reset();
  auto got = join(waiting);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes(), 60u);
  EXPECT_EQ(counts(*budget_, key(1, 2)), (Counts{60, 60, 160}));
}

TEST_F(ByteBudgetWaits, AnAbortedWaitGivesBackWhatItHadCounted) {
  auto held = grant(key(2, 1), 100);
  auto also = grant(key(3, 1), 100);  // the node is full
  ASSERT_TRUE(held && also);
  auto waiting = acquire(key(1, 1), 50);
  ASSERT_TRUE(test::wait_until([&] { return budget_->call_bytes(key(1, 1)) == 50; }));  // in line at the node
  waiting.abort();
  auto r = m_.rt.block_on(test::join_of(waiting));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, runtime::JoinError::Kind::Aborted);
  EXPECT_EQ(counts(*budget_, key(1, 1)), (Counts{0, 0, 200}));

  also.reset();  // nobody is left in line
  EXPECT_TRUE(grant(key(4, 1), 100));
}

TEST_F(ByteBudgetWaits, CloseFailsEveryWaitButNotHeldPermits) {
  auto held = grant(key(1, 1), 100);  // call 1 of caller 1 is full
  auto node = grant(key(2, 1), 100);  // the node is full
  ASSERT_TRUE(held && node);
  auto for_call = acquire(key(1, 1), 10);  // waits for the call slot
  auto for_node = acquire(key(3, 1), 10);  // waits at the node
  ASSERT_TRUE(test::wait_until([&] { return budget_->call_bytes(key(3, 1)) == 10; }));
  ASSERT_TRUE(settled());

  budget_->close();
  for (auto* h : {&for_call, &for_node}) {
    auto r = join(*h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "byte budget closed");
  }
  EXPECT_EQ(budget_->call_bytes(key(3, 1)), 0u);
  EXPECT_EQ(budget_->try_acquire(key(5, 1), 0).error().kind, BudgetError::Kind::Closed);
  EXPECT_EQ(budget_->node_total(), 200u);
  held.reset();
  EXPECT_EQ(budget_->node_total(), 100u);
}

TEST_F(ByteBudgetWaits, ARequestAboveALimitFailsAtOnce) {
  auto h = acquire(key(1, 1), 101);
  auto r = join(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (BudgetError{BudgetError::Kind::TooLarge, 101, 100}));
}

}  // namespace
}  // namespace qel::pelorin
