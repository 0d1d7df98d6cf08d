// Which forms a replication runtime speaks with whom: the checked forms only with a member whose
// announcement carries the checked-replication tag, the plain forms every node reads with any
// other.
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/redex/replication_hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using R = ReplicationRole;
using test::append_tagged;
using test::only;
using test::pinned;
using test::ReplicationHub;

// A leader answers each request in its own form: a plain request is served unchecked and refused
// only with the reasons 1 to 4 (an event too large for one message, let alone for any response,
// with `Throttled`, after which the asker asks again rather than skip it); the checked form gets
// the reasons that say more.
TEST(ReplicationForms, ALeaderAnswersAPlainRequestInTheReasonsEveryNodeReads) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<RedexFile>(Clock&)> leader_file;
    uint64_t since;
    bool leads = true;
    bool differs = false;  // the follower's log differs from the leader's before since
    // The answers: a response (nothing), or a refusal's reason and first_retained.
    std::optional<std::pair<RefusalReason, uint64_t>> plain, checked;
    std::string plain_text;
  };
  const auto tagged = [](size_t n) {
    return [n](Clock& clock) {
      auto f = RedexFile::create_memory(test::channel_name("events/replicated"), {}, clock);
      append_tagged(*f, n, 'L');
      return f;
    };
  };
  const auto huge = [](Clock& clock) {
    auto f = RedexFile::create_memory(test::channel_name("events/replicated"), {}, clock);
    EXPECT_TRUE(f->append_persistent_batch(0, test::payloads({std::string(kSyncHardCeiling - 11, 'h')})).ok());
    return f;
  };
  const Case cases[] = {
      // The follower's log differs from the leader's before since: only a checked request finds out.
      {"a follower whose log differs", tagged(10), 10, true, true, std::nullopt,
       std::pair{RefusalReason::Diverged, uint64_t{9}}, ""},
      {"its first event fails its checksum", test::file_with_corrupt_entry, 2, true, false,
       std::pair{RefusalReason::OutOfRange, uint64_t{0}}, std::pair{RefusalReason::Corrupt, uint64_t{0}},
       "event at seq 2 failed its checksum"},
      {"its first event is too large to carry", huge, 0, true, false, std::pair{RefusalReason::Throttled, uint64_t{0}},
       std::pair{RefusalReason::TooLarge, uint64_t{0}}, ""},
      {"not the leader", tagged(3), 0, false, false, std::pair{RefusalReason::NotLeader, uint64_t{0}},
       std::pair{RefusalReason::NotLeader, uint64_t{0}}, ""},
      {"asked from its end", tagged(3), 3, true, false, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualRuntime rt;
    ReplicationHub hub(rt);
    auto leader = hub.add(2, pinned({1, 2}), c.leader_file(rt.clock));
    if (c.leads) hub.lead(2);
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(checked ? "checked" : "plain");
      const uint64_t digest = leader->file()->range_digest(0, c.since) + (c.differs ? 1 : 0);
      SyncRequest request{hub.channel, c.since, checked ? 2u : 1u, kCatchupMaxBytes, 0, checked, 0, digest};
      hub.hand({1, 2, request});
      const auto sent = hub.take();
      ASSERT_EQ(sent.size(), 1u);
      const auto& want = checked ? c.checked : c.plain;
      if (!want) {
        EXPECT_TRUE(std::holds_alternative<SyncResponse>(sent[0].message));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<SyncRefusal>(sent[0].message));
      const auto& refusal = std::get<SyncRefusal>(sent[0].message);
      EXPECT_EQ(refusal.reason, want->first);
      EXPECT_EQ(refusal.first_retained, want->second);
      if (!checked) {
        EXPECT_LE(static_cast<uint8_t>(refusal.reason), kPlainRefusalReasonLimit);
        EXPECT_EQ(refusal.text, c.plain_text);
      }
    }
  }
}

// A node that speaks only the plain forms reads no response parts: its request is answered within
// one frame of the transport, and refused `Throttled` (counted) when the first event due does not
// fit one. A checked request gets the batch its budget asks for.
TEST(ReplicationForms, APlainRequestIsAnsweredWithinOneFrame) {
  test::ManualRuntime rt;
  ReplicationHub hub(rt);
  hub.frame_limit = 1000;
  auto leader = hub.add(2, pinned({1, 2}));
  hub.lead(2);
  append_tagged(*leader->file(), 40, 'L');  // 50-byte payloads: 62 bytes each in a response
  ASSERT_TRUE(leader->file()->append_persistent_batch(40, test::payloads({std::string(3000, 'b')})).ok());
  const auto answer = [&](uint64_t since, bool checked) {
    hub.hand({1, 2, SyncRequest{hub.channel, since, 1, kCatchupMaxBytes, 0, checked, 0, 0}});
    return hub.take();
  };
  const auto plain = only<SyncResponse>(answer(0, false));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].entries.size(), (1000u - 63) / 62);
  EXPECT_LE(encode_sync_response(plain[0]).size(), 1000u);
  EXPECT_EQ(leader->stats()->get(ReplicationStats::TooLargeForOneMessage), 0u);

  const auto alone = answer(40, false);
  ASSERT_EQ(only<SyncRefusal>(alone).size(), 1u);
  EXPECT_TRUE(only<SyncResponse>(alone).empty());
  EXPECT_EQ(only<SyncRefusal>(alone)[0].reason, RefusalReason::Throttled);
  EXPECT_EQ(leader->stats()->get(ReplicationStats::TooLargeForOneMessage), 1u);

  const auto checked = only<SyncResponse>(answer(0, true));
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].entries.size(), 41u);
  EXPECT_EQ(leader->stats()->get(ReplicationStats::TooLargeForOneMessage), 1u);
}

TEST(ReplicationForms, TheBudgetOfOneMessageIsTheMessageLessTheResponseHead) {
  EXPECT_EQ(one_message_budget(mesh::kMaxSingleEvent), 8041u);
  EXPECT_EQ(one_message_budget(64), 1u);
  EXPECT_EQ(one_message_budget(63), 1u);  // never 0, which would ask for the largest batch
  EXPECT_EQ(one_message_budget(0), 1u);
  EXPECT_EQ(one_message_budget(std::numeric_limits<std::size_t>::max()), std::numeric_limits<uint32_t>::max());
}

// The plain forms at the mesh's message of 8,104 bytes, byte for byte: a follower of a leader
// without the tag asks 8,041 bytes; an event of 8,029 bytes comes back as a response of exactly
// one message, one of 8,030 bytes as a `Throttled` refusal, counted by the leader.
TEST(ReplicationForms, ThePlainFormsAtTheEdgeOfOneMessage) {
  test::ManualRuntime rt;
  ReplicationHub hub(rt);
  hub.frame_limit = mesh::kMaxSingleEvent;
  hub.speaks[2] = false;
  auto follower = hub.add(1, pinned({1, 2}));
  auto leader = hub.add(2, pinned({1, 2}));
  hub.step(1, R::Follower, 0);
  hub.lead(2);
  follower->set_leader(2);
  const std::string fits(8029, 'f'), over(8030, 'o');
  ASSERT_TRUE(leader->file()->append_persistent_batch(0, test::payloads({fits, over})).ok());
  // A period: the leader's heartbeat reaches the follower, which asks.
  const auto asked = [&] {
    hub.tick(2);
    for (auto& m : hub.take()) {
      if (std::holds_alternative<Heartbeat>(m.message)) hub.hand(std::move(m));
    }
    hub.tick(1);
    return only<SyncRequest>(hub.take());
  };
  auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  const auto channel_bytes = std::vector<uint8_t>(hub.channel.bytes().begin(), hub.channel.bytes().end());
  const auto le = [](uint64_t v, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
  };
  const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const uint64_t id = requests[0].request_id;
  EXPECT_EQ(encode_sync_request(requests[0]),
            cat({{0x00, 0x0E, 32}, channel_bytes, le(0, 8), {0x69, 0x1F, 0x00, 0x00}, le(id, 8), {0x00}}));

  hub.hand({1, 2, requests[0]});
  auto answers = hub.take();
  ASSERT_EQ(only<SyncResponse>(answers).size(), 1u);
  const auto frame = encode_sync_response(only<SyncResponse>(answers)[0]);
  EXPECT_EQ(frame.size(), mesh::kMaxSingleEvent);
  EXPECT_EQ(frame, cat({{0x00, 0x0E, 33}, channel_bytes, le(0, 8), le(0, 8), le(id, 8), le(1, 4), le(0, 8),
                        le(8029, 4), std::vector<uint8_t>(fits.begin(), fits.end())}));
  for (auto& m : answers) hub.hand(std::move(m));
  ASSERT_EQ(follower->file()->next_seq(), 1u);

  // The next event is one byte too many: refused, and asked for again, never skipped.
  requests = only<SyncRequest>(hub.take());
  if (requests.empty()) {
    rt.clock.advance(1s);
    requests = asked();
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].since_seq, 1u);
  EXPECT_EQ(requests[0].max_bytes, 8041u);
  hub.hand({1, 2, requests[0]});
  answers = hub.take();
  ASSERT_EQ(only<SyncRefusal>(answers).size(), 1u);
  EXPECT_EQ(encode_sync_refusal(only<SyncRefusal>(answers)[0]),
            cat({{0x00, 0x0E, 35}, channel_bytes, le(1, 8), {3}, le(0, 8), le(requests[0].request_id, 8), le(0, 2)}));
  EXPECT_EQ(leader->stats()->get(ReplicationStats::TooLargeForOneMessage), 1u);
  for (auto& m : answers) hub.hand(std::move(m));
  EXPECT_EQ(follower->file()->next_seq(), 1u);
  EXPECT_EQ(follower->stats()->get(ReplicationStats::GapsSkipped), 0u);
  EXPECT_EQ(follower->coordinator()->role(), R::Follower);
  rt.clock.advance(1s);
  requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].since_seq, 1u);
}

struct FormsTest : ::testing::Test {
  test::ManualRuntime rt;
  ReplicationHub hub{rt};
  std::shared_ptr<ReplicationRuntime> follower = hub.add(1, pinned({1, 2}));
  std::shared_ptr<ReplicationRuntime> leader = hub.add(2, pinned({1, 2}));

  // The follower's requests of one tick, after the leader's heartbeat; the rest of what was sent
  // is dropped.
  std::vector<SyncRequest> requests_of_a_tick() {
    hub.tick(2);
    for (auto& m : hub.take()) {
      if (std::holds_alternative<Heartbeat>(m.message)) hub.hand(std::move(m));
    }
    hub.tick(1);
    return only<SyncRequest>(hub.take());
  }
};

// With a leader whose announcement lacks the tag a follower asks in the plain form, only while the
// leader is ahead, and reads only the reasons 1 to 4; it never counts itself agreed.
TEST_F(FormsTest, AFollowerOfALeaderWithoutTheTagSpeaksOnlyThePlainForms) {
  hub.speaks[2] = false;
  append_tagged(*leader->file(), 5, 'L');
  hub.step(1, R::Follower, 0);
  hub.lead(2);
  hub.tick(2);
  hub.deliver();
  ASSERT_EQ(follower->leader(), 2u);

  hub.tick(1);
  auto requests = only<SyncRequest>(hub.take());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].checked);
  EXPECT_EQ(requests[0].since_seq, 0u);
  hub.hand({1, 2, requests[0]});
  hub.deliver();
  EXPECT_EQ(follower->file()->next_seq(), 5u);
  EXPECT_FALSE(follower->agreed_leader().has_value());

  // Caught up: no request, where a checked follower would ask once to agree.
  rt.clock.advance(1s);
  EXPECT_TRUE(requests_of_a_tick().empty());

  // Behind again: a plain request; a reason only checked replication has is dropped as a node
  // built to the plain forms drops it, and the request stays pending.
  append_tagged(*leader->file(), 1, 'L');
  rt.clock.advance(1s);
  requests = requests_of_a_tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].checked);
  const uint64_t id = requests[0].request_id;
  for (const RefusalReason unknown : {RefusalReason::Corrupt, RefusalReason::Diverged, RefusalReason::TooLarge}) {
    hub.hand({2, 1, SyncRefusal{"", hub.channel, 5, 3, id, unknown}});
  }
  EXPECT_TRUE(follower->pending().contains(2, id));
  EXPECT_EQ(follower->coordinator()->role(), R::Follower);
  EXPECT_EQ(follower->stats()->get(ReplicationStats::TooLargeRefused), 0u);
  hub.hand({2, 1, SyncRefusal{"", hub.channel, 5, 0, id, RefusalReason::Throttled}});
  EXPECT_FALSE(follower->pending().contains(2, id));
}

// While no announcement of its leader is known a follower asks nothing, however long that lasts:
// a plain request would let a follower whose log differs append the leader's events after its own,
// and the checked form is for nodes that announce the tag. The first announcement decides the form;
// what an announcement said holds after it lapses, until a newer one says otherwise.
TEST_F(FormsTest, AFollowerAsksNothingOfALeaderWhoseFormsItDoesNotKnow) {
  hub.speaks[2] = std::nullopt;
  append_tagged(*leader->file(), 10, 'L');
  append_tagged(*follower->file(), 10, 'F');  // the same end, other events
  hub.step(1, R::Follower, 0);
  hub.lead(2);
  follower->set_leader(2);
  append_tagged(*leader->file(), 5, 'L');  // and the leader ahead
  for (int second = 0; second < 60; ++second) {
    EXPECT_TRUE(requests_of_a_tick().empty()) << second;
    rt.clock.advance(1s);
  }
  EXPECT_EQ(follower->coordinator()->role(), R::Follower);
  EXPECT_EQ(follower->leader(), 2u);
  EXPECT_EQ(follower->file()->next_seq(), 10u);

  // The announcement arrives, with the tag: checked; the logs differ, and the follower sets its own
  // events aside before it takes the leader's.
  hub.speaks[2] = true;
  auto requests = requests_of_a_tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].checked);
  hub.hand({1, 2, requests[0]});
  hub.deliver();
  EXPECT_EQ(follower->agreed_leader(), 2u);
  EXPECT_EQ(follower->file()->next_seq(), 15u);
  EXPECT_EQ(test::forked_sequences(*follower->file(), *leader->file()), 0u);
  EXPECT_EQ(follower->stats()->get(ReplicationStats::EventsSetAside), 10u);

  // Lapsed: still checked. A newer announcement without the tag: plain, also once it has lapsed.
  // Each request is answered "ask again", so that the next tick asks.
  const auto ask_again = [&](const SyncRequest& r) {
    hub.hand({2, 1, SyncRefusal{"", hub.channel, r.since_seq, 0, r.request_id, RefusalReason::Throttled}});
  };
  append_tagged(*leader->file(), 1, 'L');
  hub.speaks[2] = std::nullopt;
  rt.clock.advance(1s);
  requests = requests_of_a_tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].checked);
  ask_again(requests[0]);
  hub.speaks[2] = false;
  rt.clock.advance(1s);
  requests = requests_of_a_tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].checked);
  EXPECT_EQ(requests[0].max_bytes, kCatchupMaxBytes);  // the hub carries any frame
  ask_again(requests[0]);
  hub.speaks[2] = std::nullopt;
  rt.clock.advance(1s);
  requests = requests_of_a_tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].checked);
}

// A node that speaks only the plain forms asks a leader that announces the tag in the plain form,
// ignores a checked request as a type it has no form for, and drops the reasons above 4.
TEST(ReplicationForms, ANodeOfThePlainFormsSpeaksThemWithEveryone) {
  test::ManualRuntime rt;
  ReplicationHub hub(rt);
  hub.frame_limit = mesh::kMaxSingleEvent;
  hub.plain_only = true;
  auto plain = hub.add(1, pinned({1, 2, 3}));
  hub.plain_only = false;
  auto leader = hub.add(2, pinned({1, 2, 3}));
  append_tagged(*leader->file(), 5, 'L');
  hub.step(1, R::Follower, 0);
  hub.lead(2);
  plain->set_leader(2);
  hub.tick(2);
  for (auto& m : hub.take()) {
    if (std::holds_alternative<Heartbeat>(m.message) && m.to == 1) hub.hand(std::move(m));
  }
  hub.tick(1);
  auto requests = only<SyncRequest>(hub.take());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].checked);
  EXPECT_EQ(requests[0].max_bytes, 8041u);
  const uint64_t id = requests[0].request_id;
  for (const RefusalReason unknown : {RefusalReason::Corrupt, RefusalReason::Diverged, RefusalReason::TooLarge}) {
    hub.hand({2, 1, SyncRefusal{"", hub.channel, 0, 3, id, unknown}});
  }
  EXPECT_TRUE(plain->pending().contains(2, id));
  EXPECT_EQ(plain->coordinator()->role(), R::Follower);
  hub.hand({1, 2, requests[0]});
  hub.deliver();
  EXPECT_EQ(plain->file()->next_seq(), 5u);
  EXPECT_FALSE(plain->agreed_leader().has_value());

  // Leading, it answers a plain request and ignores a checked one.
  hub.step(1, R::Candidate, 1);
  hub.step(1, R::Leader, 2);
  hub.hand({3, 1, SyncRequest{hub.channel, 0, 7, kCatchupMaxBytes, 0, true, 0, plain->file()->range_digest(0, 0)}});
  EXPECT_TRUE(hub.take().empty());
  hub.hand({3, 1, SyncRequest{hub.channel, 0, 8, kCatchupMaxBytes, 0, false}});
  const auto answers = only<SyncResponse>(hub.take());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].entries.size(), 5u);
}

// A checked request's digest covers the follower's events from its first up to since; a leader
// that holds no unbroken run so far back names where its run starts, and the follower asks again
// at once comparing from there.
TEST_F(FormsTest, AFollowerComparesFromWhereItsLeadersUnbrokenRunStarts) {
  append_tagged(*leader->file(), 20, 'L');
  // The follower holds the leader's first 12 events; the leader then drops its first 8.
  std::vector<wire::SharedBytes> shared;
  for (const RedexEvent& e : leader->file()->read_range(0, 12)) shared.push_back(e.payload);
  ASSERT_TRUE(follower->file()->append_persistent_batch(0, shared).ok());
  RedexFile& lf = *leader->file();
  ASSERT_TRUE(lf.compact_to(8, lf.index_snapshot()[8].offset).ok());
  hub.step(1, R::Follower, 0);
  hub.lead(2);
  follower->set_leader(2);
  auto requests = requests_of_a_tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].checked);
  EXPECT_EQ(requests[0].digest_from, 0u);
  EXPECT_EQ(requests[0].since_seq, 12u);
  hub.hand({1, 2, requests[0]});
  auto answer = hub.take();
  ASSERT_EQ(only<SyncRefusal>(answer).size(), 1u);
  EXPECT_EQ(only<SyncRefusal>(answer)[0].reason, RefusalReason::OutOfRange);
  EXPECT_EQ(only<SyncRefusal>(answer)[0].first_retained, 8u);
  for (auto& m : answer) hub.hand(std::move(m));
  requests = only<SyncRequest>(hub.take());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].digest_from, 8u);
  EXPECT_EQ(requests[0].digest, follower->file()->range_digest(8, 12));
  hub.hand({1, 2, requests[0]});
  hub.deliver();
  EXPECT_EQ(follower->file()->next_seq(), 20u);
  EXPECT_EQ(follower->agreed_leader(), 2u);
  EXPECT_EQ(follower->stats()->get(ReplicationStats::GapsSkipped), 0u);
  EXPECT_EQ(test::forked_sequences(*follower->file(), lf), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
