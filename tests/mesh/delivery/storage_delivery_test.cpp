// The replication (0x0E00), first pluggable (0x0F00) and fold (0x1000) branches: the acceptance
// table of replication events, the sender and receiver requirements, the entity binding.
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"

#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"
#include "wire/src/codec/fixed.hpp"
#include "tests/mesh/delivery_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// A replication event of `size` bytes: the subprotocol word, `type`, channel bytes 3..34 = 0xC1.
std::vector<uint8_t> replication(uint8_t type, size_t size, uint16_t word = 0x0E00) {
  // Builds a zero-filled event of `size` bytes and writes each field only when the size reaches
  // it, so short sizes still give an event for the length checks; size 2 yields just the
  // little-endian word, 0x00 then 0x0E for 0x0E00.
  std::vector<uint8_t> e(size, 0);
  if (size >= 2) {
    e[0] = static_cast<uint8_t>(word);
    e[1] = static_cast<uint8_t>(word >> 8);
  }
  if (size >= 3) e[2] = type;
  // The channel bytes stop at index 34 or at the end of the event, whichever comes first; accepted
  // cases expect the handler to see 32 bytes of 0xC1 as the channel.
  for (size_t i = 3; i < 35 && i < size; ++i) e[i] = 0xC1;
  return e;
}

std::vector<uint8_t> with(std::vector<uint8_t> e, size_t at, uint8_t value) {
  // Uses at(), so an index past the event throws out_of_range instead of writing outside the
  // vector.
  e.at(at) = value;
  return e;
}

void put_u32(std::vector<uint8_t>& e, size_t at, uint32_t v) {
  // Writes the four bytes little-endian, lowest first, and each write is bounds-checked by at().
  for (int i = 0; i < 4; ++i) e.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A sync response holding entries of the given payload lengths (count as given, or their number).
std::vector<uint8_t> response(const std::vector<uint32_t>& payloads, std::optional<uint32_t> count = std::nullopt) {
  // A type-33 header of 63 bytes with the entry count at bytes 59..62. Each entry is 12 bytes with
  // its payload length at offset 8, followed by that many 0xAB bytes. For example, response({3,
  // 4}) is 63 + 15 + 16 = 94 bytes.
  std::vector<uint8_t> e = replication(33, 63);
  put_u32(e, 59, count.value_or(static_cast<uint32_t>(payloads.size())));
  for (uint32_t len : payloads) {
    const size_t at = e.size();
    e.resize(at + 12 + len, 0xAB);
    put_u32(e, at + 8, len);
  }
  return e;
}

// A response part whose slice of `len` bytes lies at `offset` of `total`.
std::vector<uint8_t> part(uint32_t total, uint32_t offset, uint32_t len) {
  // A type-37 event: a 55-byte header, then `len` slice bytes, with total, offset and len as
  // little-endian u32 at 43, 47 and 51. For example, part(10, 4, 3) is 58 bytes.
  auto e = replication(37, 55 + len);
  wire::store_le<uint32_t>(e.data() + 43, total);
  wire::store_le<uint32_t>(e.data() + 47, offset);
  wire::store_le<uint32_t>(e.data() + 51, len);
  return e;
}

std::vector<uint8_t> refusal(uint8_t reason, const std::string& text, std::optional<uint16_t> declared = std::nullopt) {
  // A type-35 header of 62 bytes: the reason byte at 43 and the text length as little-endian u16
  // at 60..61, then the text. `declared` lets the stated length differ from the text appended, as
  // in refusal(1, "abc", 4).
  std::vector<uint8_t> e = replication(35, 62);
  e[43] = reason;
  const uint16_t n = declared.value_or(static_cast<uint16_t>(text.size()));
  e[60] = static_cast<uint8_t>(n);
  e[61] = static_cast<uint8_t>(n >> 8);
  e.insert(e.end(), text.begin(), text.end());
  return e;
}

// Keeps every channel and message it is handed, in arrival order, so a test can read the first
// message or the latest channel.
struct RecordingReplication final : ReplicationHandler {
  void handle(const ReplicationChannelId& channel, const ReplicationMessage& message) override {
    channels.push_back(channel);
    messages.push_back(message);
  }
  std::vector<ReplicationChannelId> channels;
  std::vector<ReplicationMessage> messages;
};

struct StorageDeliveryTest : ::testing::Test, DeliveryFixture {
  std::shared_ptr<RecordingReplication> replication_handler = std::make_shared<RecordingReplication>();
  // Installs the recorder once per fixture; ReplicationNeedsAKnownSenderAndAHandler removes it
  // partway through.
  StorageDeliveryTest() { refs.delivery.replication->install(replication_handler); }

  // The message a single event gives, or none.
  std::optional<ReplicationMessage> accepted(const std::vector<uint8_t>& event) {
    // Clearing first makes front() the message from this one event rather than one left over from
    // an earlier case. `channels` is never cleared, which is why the case loop reads
    // channels.back().
    replication_handler->messages.clear();
    // Always delivers as kPeerNode, the peer the fixture installed a session for.
    deliver_replication(events_of({event}), kPeerNode, refs);
    if (replication_handler->messages.empty()) return std::nullopt;
    return replication_handler->messages.front();
  }
};

TEST_F(StorageDeliveryTest, ReplicationEventsAreCheckedByType) {
  struct Case {
    const char* what;
    std::vector<uint8_t> event;
    std::optional<ReplicationType> type;
    uint8_t request_class = 0;
  };
  // Each case gives the expected type, or nullopt where the event must be dropped. request_class
  // is checked only for accepted events; the cases expect byte 55 to carry it when it is 1 or 2,
  // and 0 otherwise (the value 7, or a 55-byte request that lacks that byte).
  const std::vector<Case> cases = {
      {"request of 55 bytes", replication(32, 55), ReplicationType::SyncRequest, 0},
      {"request, 56th byte 7", with(replication(32, 56), 55, 7), ReplicationType::SyncRequest, 0},
      {"request, 56th byte 2", with(replication(32, 56), 55, 2), ReplicationType::SyncRequest, 2},
      {"request, 56th byte 1", with(replication(32, 60), 55, 1), ReplicationType::SyncRequest, 1},
      {"request of 54 bytes", replication(32, 54), std::nullopt},
      {"request under another word", replication(32, 56, 0x0F00), std::nullopt},
      {"heartbeat, role 3", with(replication(34, 52), 43, 3), ReplicationType::Heartbeat},
      {"heartbeat, role 4", with(replication(34, 52), 43, 4), std::nullopt},
      {"heartbeat of 51 bytes", replication(34, 51), std::nullopt},
      {"response, no entries", response({}), ReplicationType::SyncResponse},
      {"response, two entries", response({3, 0}), ReplicationType::SyncResponse},
      {"response of 62 bytes", replication(33, 62), std::nullopt},
      {"response counting 3, holding 2", response({3, 4}, 3), std::nullopt},
      {"response with a payload past the end", [] {
         // Drops the last payload byte, so the declared length 4 runs one byte past the end.
         auto e = response({4});
         e.pop_back();
         return e;
       }(),
       std::nullopt},
      {"refusal, reason 4", refusal(4, "not leader"), ReplicationType::SyncRefusal},
      {"refusal, reason 0", refusal(0, "x"), std::nullopt},
      {"refusal, reason 5 (a corrupt entry)", refusal(5, "x"), ReplicationType::SyncRefusal},
      {"refusal, reason 8 (an event too large)", refusal(8, "x"), ReplicationType::SyncRefusal},
      {"refusal, reason 9", refusal(9, "x"), std::nullopt},
      {"refusal, text past the end", refusal(1, "abc", 4), std::nullopt},
      {"refusal, text not UTF-8", refusal(1, "\xff"), std::nullopt},
      {"checked request of 72 bytes", with(replication(36, 72), 55, 2), ReplicationType::CheckedRequest, 2},
      {"checked request of 71 bytes", replication(36, 71), std::nullopt},
      {"response part", part(10, 4, 3), ReplicationType::ResponsePart},
      {"response part past its total", part(10, 8, 3), std::nullopt},
      {"empty response part", part(10, 4, 0), std::nullopt},
      {"another type", replication(38, 80), std::nullopt},
      {"two bytes", {0x00, 0x0E}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto message = accepted(c.event);
    // ASSERT ends the test on a mismatch, because *c.type below is read only when both sides agree
    // that the event was accepted.
    ASSERT_EQ(message.has_value(), c.type.has_value());
    if (!message) continue;
    EXPECT_EQ(message->type, *c.type);
    EXPECT_EQ(message->request_class, c.request_class);
    EXPECT_EQ(message->sender, kPeerNode);
    // The message carries the whole event, header included, since its size equals the input's.
    EXPECT_EQ(message->event.size(), c.event.size());
    ReplicationChannelId channel;
    channel.fill(0xC1);
    EXPECT_EQ(replication_handler->channels.back(), channel);
  }
}

TEST(ReplicationChecks, TheFailuresSayWhatIsWrong) {
  // For Truncated, the fields are the bytes needed and then the bytes present: a 62-byte event
  // against the 63-byte minimum. For WrongType they are the type found (32) and the type wanted
  // (33).
  EXPECT_EQ(check_sync_response(replication(33, 62)).error(), (ReplicationParseError{ReplicationParseError::Kind::Truncated, 63, 62}));
  EXPECT_EQ(check_sync_response(replication(32, 70)).error(),
            (ReplicationParseError{ReplicationParseError::Kind::WrongType, 32, 33}));
  EXPECT_EQ(check_sync_response(replication(33, 70, 0x0E01)).error().kind,
            ReplicationParseError::Kind::WrongSubprotocol);
  // Count 3 with two complete entries of 3 and 4 bytes: the third would start at 63 + 15 + 16.
  EXPECT_EQ(check_sync_response(response({3, 4}, 3)).error(),
            (ReplicationParseError{ReplicationParseError::Kind::Truncated, 94 + 12, 94}));
  EXPECT_EQ(check_sync_refusal(refusal(9, "")).error(), (ReplicationParseError{ReplicationParseError::Kind::BadReason, 9, 0}));
  // A declared length of 5 over three bytes of text: 62 + 5 = 67 bytes needed, 62 + 3 = 65
  // present.
  EXPECT_EQ(check_sync_refusal(refusal(1, "abc", 5)).error(),
            (ReplicationParseError{ReplicationParseError::Kind::Truncated, 67, 65}));
  // 0xC3 is a UTF-8 lead byte with no continuation byte after it, so the text fails validation.
  EXPECT_EQ(check_sync_refusal(refusal(1, "\xc3")).error().text(), "replication refusal text is not UTF-8");
  EXPECT_EQ(check_sync_response(replication(33, 62)).error().text(),
            "replication message truncated: 63 bytes needed, 62 present");
  // A huge count over a short event fails at the first missing entry, without looping over it.
  EXPECT_FALSE(check_sync_response(response({}, UINT32_MAX)).ok());
}

TEST_F(StorageDeliveryTest, ReplicationNeedsAKnownSenderAndAHandler) {
  // The middle event has type 99, which no branch accepts; the request and the heartbeat on either
  // side of it are valid.
  const auto events = events_of({replication(32, 55), replication(99, 60), replication(34, 52)});
  // Sender 0 counts as unknown, so none of the three events reaches the handler.
  deliver_replication(events, 0, refs);
  EXPECT_TRUE(replication_handler->messages.empty());
  deliver_replication(events, kPeerNode, refs);
  ASSERT_EQ(replication_handler->messages.size(), 2u);  // the other events of the packet still go
  EXPECT_EQ(replication_handler->messages[1].type, ReplicationType::Heartbeat);
  // With the handler removed, the same packet changes nothing and the count stays at 2.
  refs.delivery.replication->remove();
  deliver_replication(events, kPeerNode, refs);
  EXPECT_EQ(replication_handler->messages.size(), 2u);
}

struct RecordingPluggable final : PluggableHandler {
  void handle(uint64_t sender, std::span<const uint8_t> event) override {
    // Copies the bytes out of the span so each record stands on its own after the call returns.
    seen.emplace_back(sender, std::vector<uint8_t>(event.begin(), event.end()));
  }
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> seen;
};

TEST_F(StorageDeliveryTest, TheFirstPluggableHandlerGetsEveryEventInOrderFromAKnownSender) {
  auto handler = std::make_shared<RecordingPluggable>();
  // Includes an empty event; it still reaches the handler as the second record.
  const auto events = events_of({{1}, {}, {2, 3}});
  deliver_pluggable(events, kPeerNode, refs);  // nothing installed
  refs.delivery.pluggable->install(handler);
  // Sender 0 delivers nothing, even with a handler installed.
  deliver_pluggable(events, 0, refs);
  EXPECT_TRUE(handler->seen.empty());
  deliver_pluggable(events, kPeerNode, refs);
  ASSERT_EQ(handler->seen.size(), 3u);
  EXPECT_EQ(handler->seen[0], std::make_pair(kPeerNode, std::vector<uint8_t>{1}));
  EXPECT_TRUE(handler->seen[1].second.empty());
  EXPECT_EQ(handler->seen[2].second, (std::vector<uint8_t>{2, 3}));
}

struct RecordingFold final : fold::FoldHandler {
  // Records whose first byte is 5 reach this handler, and that kind byte stays part of the record
  // it is handed, as the {5, 0xBB} check shows.
  uint16_t kind() const override { return 5; }
  fold::FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) override {
    records.emplace_back(record.begin(), record.end());
    senders.push_back(sender);
    return fold::FoldOutcome{};
  }
  fold::FoldStats stats() const override { return fold::FoldStats{}; }
  std::vector<std::vector<uint8_t>> records;
  std::vector<identity::EntityId> senders;
};

TEST_F(StorageDeliveryTest, FoldRecordsNeedTheSendersEntityBinding) {
  auto registry = std::make_shared<FoldRegistry>();
  auto handler = std::make_shared<RecordingFold>();
  // Registration must succeed, or no record could reach the recorder below.
  ASSERT_TRUE(registry->register_handler(handler));
  refs.fold_registry = registry;
  // Two kind-5 records and one kind-6 record, for which nothing is registered.
  const auto events = events_of({{5, 0xAA}, {5, 0xBB}, {6, 0xCC}});

  deliver_fold_records(events, kPeerNode, refs);
  EXPECT_TRUE(handler->records.empty()) << "no entity bound to the sender";

  // An entity id of 0x42 followed by 31 zero bytes, from aggregate initialisation of the array.
  const identity::EntityId entity(std::array<uint8_t, 32>{0x42});
  refs.identity.bindings->bind_first(kPeerNode, entity);
  // Even with the binding in place, sender 0 is not accepted.
  deliver_fold_records(events, 0, refs);
  EXPECT_TRUE(handler->records.empty());
  deliver_fold_records(events, kPeerNode, refs);
  ASSERT_EQ(handler->records.size(), 2u);  // the kind-6 record has no handler
  EXPECT_EQ(handler->records[1], (std::vector<uint8_t>{5, 0xBB}));
  // The handler receives the entity bound to the node, not the node id.
  EXPECT_EQ(handler->senders[0], entity);
}

}  // namespace
}  // namespace qel::mesh
