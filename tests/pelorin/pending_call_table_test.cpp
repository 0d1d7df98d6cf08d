#include "src/adapter/qel/pelorin/pending_call_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace qel::pelorin {
inline namespace QEL_TEST_LOCAL {

bool holds_permit(const Waiter& w) {
  return w.with([](const std::optional<BytePermit>& p) { return p.has_value(); });
}

using Kind = CallOutcome::Kind;
using Key32 = std::array<uint8_t, 32>;

constexpr uintptr_t kOwner = 77;

Key32 key32(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

CallOutcome answer(uint8_t b) { return CallOutcome{Kind::Data, {b, b}, 200, 7}; }

// A table as the registry entry holds it (single-threaded here, so no lock is taken), with a byte
// budget for the waiters' permits and a log of the callbacks that ran.
struct Table {
  PendingCallTable table;
  WatchEventHistory history;
  std::shared_ptr<ByteBudget> budget = ByteBudget::create(ByteLimits{100, 1000, 1000});
  std::vector<std::pair<uint64_t, CallOutcome>> callbacks;

  PendingCallKey add(uint64_t id, uint64_t peer = 1, uint64_t session = 1, std::optional<Key32> peer_key = {}) {
    const PendingCallKey key{key32(0xC1), id};
    PendingCall call;
    call.peer = peer;
    call.session = session;
    call.peer_key = peer_key;
    call.owner = kOwner;
    call.on_complete = [this, id](const CallOutcome& o) { callbacks.emplace_back(id, o); };
    table.calls.emplace(key, std::move(call));
    return key;
  }
  PendingCall& at(const PendingCallKey& key) { return table.calls.at(key); }
  std::optional<CallOutcome> seen(const PendingCallKey& key) { return at(key).signal->get(); }

  // A waiter on the call, holding `bytes` of the budget (none for nullopt).
  std::shared_ptr<Waiter> wait_on(const PendingCallKey& key, std::optional<uint64_t> bytes, uint64_t slot = 0) {
    auto waiter = std::make_shared<Waiter>();
    if (bytes) {
      auto permit = budget->try_acquire(PermitKey{key.caller_id, key.call_id, slot, 1}, *bytes);
      EXPECT_TRUE(permit);
      (void)waiter->replace(std::move(*permit));
    }
    at(key).waiters.push_back(waiter);
    return waiter;
  }

  bool complete(const PendingCallKey& key, uintptr_t completer, CallOutcome outcome) {
    CallCompletions completions;
    return complete_pending_call(table, key, completer, std::move(outcome), completions);
  }
};

TEST(PendingCalls, OnlyTheOwnerCompletesACallAndOnlyOnce) {
  Table t;
  const auto a = t.add(1);
  runtime::Notify& wake = t.table.wake;
  auto woken = wake.notified();

  EXPECT_FALSE(t.complete(a, kOwner + 1, answer(1)));  // not the owner: nothing changes
  EXPECT_FALSE(t.complete(PendingCallKey{key32(0xC1), 2}, kOwner, answer(1)));  // no such call
  EXPECT_NE(t.at(a).completed, kCallCompleted);
  EXPECT_EQ(t.at(a).outcome.kind, Kind::Empty);
  EXPECT_FALSE(t.seen(a));
  EXPECT_FALSE(woken.poll_now());
  EXPECT_TRUE(t.callbacks.empty());

  {
    CallCompletions completions;
    ASSERT_TRUE(complete_pending_call(t.table, a, kOwner, answer(2), completions));
    EXPECT_EQ(t.at(a).completed, kCallCompleted);
    EXPECT_EQ(t.at(a).outcome, answer(2));
    EXPECT_TRUE(woken.poll_now());
    // What the caller sees waits until the completer holds no lock.
    EXPECT_FALSE(t.seen(a));
    EXPECT_TRUE(t.callbacks.empty());
    EXPECT_EQ(completions.size(), 1u);
  }
  EXPECT_EQ(t.seen(a), answer(2));

  // A second completion, by the owner or anyone, returns false and the first outcome stays.
  EXPECT_FALSE(t.complete(a, kOwner, CallOutcome::of(Kind::Abandoned)));
  CallCompletions none;
  EXPECT_EQ(fail_all_pending_calls(t.table, CallOutcome::of(Kind::Abandoned), none), 0u);
  EXPECT_EQ(t.at(a).outcome, answer(2));
  EXPECT_EQ(t.seen(a), answer(2));
  ASSERT_EQ(t.callbacks.size(), 1u);
  EXPECT_EQ(t.callbacks[0], std::make_pair(uint64_t{1}, answer(2)));
}

TEST(PendingCalls, TheFirstDeliveredResultWinsAndEveryDeliveryWakesTheReader) {
  CallSignal signal;
  auto first = signal.ready().notified();
  deliver_call_result(signal, CallOutcome::of(Kind::PeerReset));
  auto second = signal.ready().notified();
  deliver_call_result(signal, answer(3));
  EXPECT_TRUE(first.poll_now());
  EXPECT_TRUE(second.poll_now());
  EXPECT_EQ(signal.get(), CallOutcome::of(Kind::PeerReset));
}

TEST(PendingCalls, FailAllCompletesOnlyCallsNotYetCompleted) {
  Table t;
  const auto a = t.add(1), b = t.add(2), c = t.add(3);
  ASSERT_TRUE(t.complete(b, kOwner, answer(4)));
  t.at(c).owner = kOwner + 5;  // every call through its own owner

  CallCompletions completions;
  EXPECT_EQ(fail_all_pending_calls(t.table, CallOutcome::of(Kind::Abandoned), completions), 2u);
  completions.run();
  EXPECT_EQ(t.seen(a), CallOutcome::of(Kind::Abandoned));
  EXPECT_EQ(t.seen(b), answer(4));
  EXPECT_EQ(t.seen(c), CallOutcome::of(Kind::Abandoned));
  EXPECT_EQ(t.callbacks.size(), 3u);  // b's ran once, with its answer
  for (const auto& key : {a, b, c}) EXPECT_EQ(t.at(key).completed, kCallCompleted);
}

// Completion takes every waiter's permit out and releases it; a permit released before (by its
// holder) goes back once only and is not counted as released by the completion.
TEST(PendingCalls, CompletionReleasesTheWaitersPermitsAndCountsThem) {
  Table t;
  const auto a = t.add(1), other = t.add(2);
  auto holding = t.wait_on(a, 40);
  auto holding_too = t.wait_on(a, 10, /*slot=*/1);
  auto released_before = t.wait_on(a, 30, /*slot=*/2);
  auto empty = t.wait_on(a, std::nullopt);
  auto elsewhere = t.wait_on(other, 20);
  ASSERT_EQ(t.budget->node_total(), 100u);
  EXPECT_TRUE(released_before->with([](std::optional<BytePermit>& p) { return release_byte_permit(*p); }));
  EXPECT_EQ(t.budget->node_total(), 70u);

  ASSERT_TRUE(t.complete(a, kOwner, CallOutcome::of(Kind::PeerReset)));
  EXPECT_EQ(t.budget->released_by_completion(), 2u);
  EXPECT_EQ(t.budget->node_total(), 20u);  // only the other call's permit is left
  EXPECT_EQ(t.budget->caller_bytes(a.caller_id), 20u);
  EXPECT_TRUE(t.at(a).waiters.empty());
  for (const auto& w : {holding, holding_too, released_before, empty}) EXPECT_FALSE(holds_permit(*w));
  EXPECT_TRUE(holds_permit(*elsewhere));

  // A completion that loses releases nothing.
  EXPECT_FALSE(t.complete(a, kOwner, CallOutcome::of(Kind::Abandoned)));
  EXPECT_FALSE(t.complete(other, kOwner + 1, CallOutcome::of(Kind::Abandoned)));
  EXPECT_EQ(t.budget->node_total(), 20u);
  EXPECT_TRUE(holds_permit(*elsewhere));

  CallCompletions completions;
  EXPECT_EQ(fail_all_pending_calls(t.table, CallOutcome::of(Kind::Abandoned), completions), 1u);
  EXPECT_EQ(t.budget->released_by_completion(), 3u);
  EXPECT_EQ(t.budget->node_total(), 0u);
}

TEST(PendingCalls, AWatchEventFailsTheCallsThatWentToItsPeerSessionAndKey) {
  const WatchEvent event{5, 9, key32(1)};
  struct Case {
    const char* name;
    uint64_t peer, session;
    std::optional<Key32> peer_key;
    bool failed;
  };
  const Case cases[] = {
      {"same peer, session and key", 5, 9, key32(1), true},
      {"no key", 5, 9, std::nullopt, false},
      {"another key", 5, 9, key32(2), false},
      {"another session", 5, 8, key32(1), false},
      {"another peer", 6, 9, key32(1), false},
  };
  Table t;
  std::vector<PendingCallKey> keys;
  for (const Case& c : cases) keys.push_back(t.add(keys.size() + 1, c.peer, c.session, c.peer_key));
  CallCompletions completions;
  EXPECT_EQ(record_watch_event(t.table, t.history, event, completions), 1u);
  completions.run();
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(t.at(keys[i]).completed == kCallCompleted, cases[i].failed);
    if (cases[i].failed) {
      EXPECT_EQ(t.seen(keys[i]), CallOutcome::of(Kind::PeerReset));
    }
  }

  // An event without a key matches calls without one only.
  EXPECT_EQ(record_watch_event(t.table, t.history, WatchEvent{5, 9, std::nullopt}, completions), 1u);
  EXPECT_TRUE(t.at(keys[1]).completed == kCallCompleted);
  EXPECT_FALSE(t.at(keys[2]).completed == kCallCompleted);
}

TEST(PendingCalls, ARepeatedWatchEventIsRecordedOnceButFailsMatchingCallsBothTimes) {
  Table t;
  const WatchEvent event{5, 9, std::nullopt};
  const auto first = t.add(1, 5, 9);
  CallCompletions completions;
  EXPECT_EQ(record_watch_event(t.table, t.history, event, completions), 1u);
  const auto second = t.add(2, 5, 9);  // a call to the same session, made after the first event
  EXPECT_EQ(record_watch_event(t.table, t.history, event, completions), 1u);
  completions.run();
  EXPECT_EQ(t.history.size(), 1u);
  EXPECT_EQ(t.seen(first), CallOutcome::of(Kind::PeerReset));
  EXPECT_EQ(t.seen(second), CallOutcome::of(Kind::PeerReset));
  EXPECT_EQ(t.callbacks.size(), 2u);  // the first call is not completed again
}

TEST(PendingCalls, The1025thDistinctWatchEventDropsTheOldestFromRingAndSet) {
  Table t;
  CallCompletions completions;
  for (uint64_t s = 1; s <= 1024; ++s) record_watch_event(t.table, t.history, {5, s, std::nullopt}, completions);
  record_watch_event(t.table, t.history, {5, 1, std::nullopt}, completions);  // a repeat drops nothing
  EXPECT_EQ(t.history.size(), 1024u);
  EXPECT_EQ(t.history.events().front(), (WatchEvent{5, 1, std::nullopt}));

  record_watch_event(t.table, t.history, {5, 1025, std::nullopt}, completions);
  EXPECT_EQ(t.history.size(), 1024u);
  EXPECT_FALSE(t.history.contains({5, 1, std::nullopt}));
  EXPECT_EQ(t.history.events().front(), (WatchEvent{5, 2, std::nullopt}));
  EXPECT_EQ(t.history.events().back(), (WatchEvent{5, 1025, std::nullopt}));
  // Dropped from the set too: it is new again, and then the second oldest goes.
  EXPECT_TRUE(t.history.record({5, 1, std::nullopt}));
  EXPECT_FALSE(t.history.contains({5, 2, std::nullopt}));
  EXPECT_EQ(t.history.size(), 1024u);
}

}  // namespace
}  // namespace qel::pelorin
