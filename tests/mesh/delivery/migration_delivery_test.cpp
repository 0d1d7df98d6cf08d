// Migration messages: the handler's answers routed to peers or back into the handler with the
// re-entry bound, and the refusal a node without a handler sends.
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"

#include "tests/mesh/delivery_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// Node id the tests treat as having no usable session: answers addressed to it are never sent, and
// originate_migration_messages returns false when one is among its messages.
constexpr uint64_t kNoSession = 0x4004;

struct Sent {
  wire::PeerSession* session;
  wire::PeerAddr to;
  std::vector<uint8_t> bytes;
};

// send_all records the batch size and then passes each message to send, so `sent` lists single and
// batched messages alike, in the order they were handed over.
struct RecordingOutlet final : MigrationOutlet {
  void send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to, std::vector<uint8_t> m) override {
    sent.push_back(Sent{session.get(), to, std::move(m)});
  }
  void send_all(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                std::vector<std::vector<uint8_t>> messages) override {
    batches.push_back(messages.size());
    for (std::vector<uint8_t>& m : messages) send(session, to, std::move(m));
  }
  std::vector<Sent> sent;
  std::vector<size_t> batches;  // the size of each batch, in the order they were handed over
};

// Logs each message and sender before the script answers, so calls shows every entry into the
// handler, re-entries included.
struct ScriptedHandler final : MigrationHandler {
  using Script = std::function<Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError>(
      std::span<const uint8_t>, uint64_t)>;
  explicit ScriptedHandler(Script s) : script(std::move(s)) {}
  Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t> m, uint64_t sender) override {
    calls.emplace_back(std::vector<uint8_t>(m.begin(), m.end()), sender);
    return script(m, sender);
  }
  Script script;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> calls;
};

using Answer = Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError>;

// Byte 0 is 0, bytes 1..8 hold the origin low byte first, and the rest are zero; the size is 17 by
// default, and the cases also use 16 and 40.
std::vector<uint8_t> take_snapshot(uint64_t origin, size_t size = 17) {
  std::vector<uint8_t> m(size, 0);
  m[0] = 0;
  for (int i = 0; i < 8; ++i) m[1 + i] = static_cast<uint8_t>(origin >> (8 * i));
  return m;
}

// A 29-byte header plus `present` bytes: byte 0 is 1, the origin sits at 1..8, index at 17, total
// at 21 and len at 25, each low byte first; len may differ from present, which describes a chunk
// longer than the bytes that follow.
std::vector<uint8_t> snapshot_ready(uint64_t origin, uint32_t index, uint32_t total, uint32_t len, size_t present) {
  std::vector<uint8_t> m(29 + present, 0);
  m[0] = 1;
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(1, origin, 8);
  put(17, index, 4);
  put(21, total, 4);
  put(25, len, 4);
  return m;
}

struct MigrationDeliveryTest : ::testing::Test, DeliveryFixture {
  void install(ScriptedHandler::Script script) {
    handler = std::make_shared<ScriptedHandler>(std::move(script));
    refs.delivery.migration->store(handler);
  }
  // Hands the events to deliver_migration with the fixture's refs and the recording outlet, sent
  // from kPeerNode unless another sender is given.
  void receive(const std::vector<std::vector<uint8_t>>& events, uint64_t sender = kPeerNode) {
    deliver_migration(events_of(events), sender, refs, outlet);
  }
  std::shared_ptr<ScriptedHandler> handler;
  RecordingOutlet outlet;
};

TEST_F(MigrationDeliveryTest, AnswersToThisNodeReenterTheHandlerAtMost32Times) {
  // Each answer is the message with byte 0 raised by one and addressed to this node, so the chain
  // stops only at the bound: the calls carry 0, 1, ..., 32.
  install([&](std::span<const uint8_t> m, uint64_t) {
    std::vector<uint8_t> next(m.begin(), m.end());
    ++next[0];
    return Answer(std::vector<lifecycle::OutboundMessage>{{next, kSelfNode}});
  });
  receive({{0}});
  ASSERT_EQ(handler->calls.size(), 33u);  // the event, then 32 re-entries
  EXPECT_EQ(handler->calls[0].second, kPeerNode);
  EXPECT_EQ(handler->calls[1].second, kSelfNode);
  EXPECT_EQ(handler->calls[32].first, std::vector<uint8_t>{32});
  EXPECT_TRUE(outlet.sent.empty());

  // The bound is per event: the next event of the packet starts again.
  handler->calls.clear();
  // Two events, each making 33 calls: 66 in all.
  receive({{0}, {100}});
  EXPECT_EQ(handler->calls.size(), 66u);
}

TEST_F(MigrationDeliveryTest, AnswersForNodesWithoutAUsableSessionAreDroppedOthersStillSent) {
  // Trace: the event yields {1} and {4} for kNoSession, which are dropped; {2} for kPeerNode, sent
  // to v4(2); and {3} for this node, which re-enters with sender kSelfNode and answers {9} for the
  // peer.
  install([&](std::span<const uint8_t>, uint64_t sender) {
    if (sender == kSelfNode) return Answer(std::vector<lifecycle::OutboundMessage>{{{9}, kPeerNode}});
    return Answer(std::vector<lifecycle::OutboundMessage>{
        {{1}, kNoSession}, {{2}, kPeerNode}, {{3}, kSelfNode}, {{4}, kNoSession}});
  });
  receive({{0}});
  ASSERT_EQ(outlet.sent.size(), 2u);
  EXPECT_EQ(outlet.sent[0].bytes, std::vector<uint8_t>{2});
  EXPECT_EQ(outlet.sent[0].session, session.get());
  EXPECT_EQ(outlet.sent[0].to, v4(2));
  EXPECT_EQ(outlet.sent[1].bytes, std::vector<uint8_t>{9});  // the re-entered message's answer, queued behind

  // Blocking the peer's address v4(2) makes its session unusable, so both {2} and {9} are dropped.
  refs.addresses.blocked->insert(v4(2));
  outlet.sent.clear();
  receive({{0}});
  EXPECT_TRUE(outlet.sent.empty());
}

std::vector<std::vector<uint8_t>> sent_bytes(const RecordingOutlet& outlet) {
  std::vector<std::vector<uint8_t>> out;
  for (const Sent& s : outlet.sent) out.push_back(s.bytes);
  return out;
}

TEST_F(MigrationDeliveryTest, WhatOneEventMakesForAPeerLeavesAsOneBatchInOrder) {
  install([&](std::span<const uint8_t>, uint64_t sender) {
    // Per event, {1} and {3} go to the peer and {2} re-enters to give {9}; all three leave
    // together after the re-entry, so each event's batch is 1, 3, 9.
    if (sender == kSelfNode) return Answer(std::vector<lifecycle::OutboundMessage>{{{9}, kPeerNode}});
    return Answer(std::vector<lifecycle::OutboundMessage>{{{1}, kPeerNode}, {{2}, kSelfNode}, {{3}, kPeerNode}});
  });
  receive({{0}, {0}});
  EXPECT_EQ(outlet.batches, (std::vector<size_t>{3, 3}));  // one batch per event
  EXPECT_EQ(sent_bytes(outlet), (std::vector<std::vector<uint8_t>>{{1}, {3}, {9}, {1}, {3}, {9}}));
}

TEST_F(MigrationDeliveryTest, OriginatedMessagesReenterOneByOneAndLeaveAsOneBatch) {
  // 40 chunks for this node, each answered with one message for the peer: more than one event's
  // re-entry bound, yet every answer leaves, in one batch.
  install([&](std::span<const uint8_t> m, uint64_t) {
    return Answer(std::vector<lifecycle::OutboundMessage>{{{static_cast<uint8_t>(m[0] + 100)}, kPeerNode}});
  });
  std::vector<lifecycle::OutboundMessage> chunks;
  std::vector<std::vector<uint8_t>> expected;
  // Chunk i for this node comes back as i + 100 for the peer; the last message, {250}, is already
  // for the peer and is sent unchanged after the 40 answers.
  for (uint8_t i = 0; i < 40; ++i) {
    chunks.push_back({{i}, kSelfNode});
    expected.push_back({static_cast<uint8_t>(i + 100)});
  }
  chunks.push_back({{250}, kPeerNode});
  expected.push_back({250});
  EXPECT_TRUE(originate_migration_messages(chunks, refs, outlet));
  EXPECT_EQ(handler->calls.size(), 40u);
  EXPECT_EQ(outlet.batches, std::vector<size_t>{41});
  EXPECT_EQ(sent_bytes(outlet), expected);

  // A node without a usable session makes the call false; the rest still leaves.
  outlet.sent.clear();
  outlet.batches.clear();
  // The added kNoSession message is the only one dropped: the batch is still 41, and the result
  // turns false.
  chunks.push_back({{251}, kNoSession});
  EXPECT_FALSE(originate_migration_messages(chunks, refs, outlet));
  EXPECT_EQ(outlet.batches, std::vector<size_t>{41});
}

TEST_F(MigrationDeliveryTest, AHandlerErrorAnswersNothing) {
  install([&](std::span<const uint8_t> m, uint64_t) {
    // The event starting with 0 fails, so nothing is sent for it; the event starting with 1 still
    // sends {7}.
    if (m[0] == 0) return Answer(Err{lifecycle::MigrationError::state_failed("x")});
    return Answer(std::vector<lifecycle::OutboundMessage>{{{7}, kPeerNode}});
  });
  receive({{0}, {1}});
  ASSERT_EQ(outlet.sent.size(), 1u);
  EXPECT_EQ(outlet.sent[0].bytes, std::vector<uint8_t>{7});
}

// No handler is installed in this test, so delivery answers some well-formed snapshot messages
// with the fixed bytes below on the sender's session and ignores all others.
TEST_F(MigrationDeliveryTest, WithoutAHandlerSnapshotRequestsAreRefusedWithReasonTwo) {
  const std::vector<uint8_t> refusal = {6, 0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0x10, 2, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    bool refused;
  };
  // Same layout as a TakeSnapshot message, with type byte 4.
  std::vector<uint8_t> cutover = take_snapshot(0x1000'0000'8765'4321);
  cutover[0] = 4;
  // Refused: a TakeSnapshot of at least 17 bytes, and a SnapshotReady whose total is 1..700000,
  // whose index is below total, and whose len is at most 7000 and covered by the bytes present.
  // Not refused: a shorter TakeSnapshot, other types, and an empty message.
  const Case cases[] = {
      {"TakeSnapshot", take_snapshot(0x1000'0000'8765'4321), true},
      {"TakeSnapshot with trailing bytes", take_snapshot(0x1000'0000'8765'4321, 40), true},
      {"TakeSnapshot of 16 bytes", take_snapshot(0x1000'0000'8765'4321, 16), false},
      {"CutoverNotify", cutover, false},
      {"SnapshotReady", snapshot_ready(0x1000'0000'8765'4321, 0, 1, 3, 3), true},
      {"SnapshotReady, empty chunk", snapshot_ready(0x1000'0000'8765'4321, 1, 2, 0, 0), true},
      {"SnapshotReady, total 0", snapshot_ready(0x1000'0000'8765'4321, 0, 0, 0, 0), false},
      {"SnapshotReady, total above 700000", snapshot_ready(0x1000'0000'8765'4321, 0, 700'001, 0, 0), false},
      {"SnapshotReady, index past total", snapshot_ready(0x1000'0000'8765'4321, 2, 2, 0, 0), false},
      {"SnapshotReady, chunk above 7000", snapshot_ready(0x1000'0000'8765'4321, 0, 1, 7001, 7001), false},
      {"SnapshotReady, chunk cut short", snapshot_ready(0x1000'0000'8765'4321, 0, 1, 4, 3), false},
      {"unknown type", {12, 1, 2}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outlet.sent.clear();
    receive({c.message});
    ASSERT_EQ(outlet.sent.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(outlet.sent[0].bytes, refusal);
      EXPECT_EQ(outlet.sent[0].session, session.get());
    }
  }
  // A sender without a session gets nothing.
  outlet.sent.clear();
  receive({take_snapshot(1)}, kNoSession);
  EXPECT_TRUE(outlet.sent.empty());
}

}  // namespace
}  // namespace qel::mesh
