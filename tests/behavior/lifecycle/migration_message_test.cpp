// Migration messages: byte layouts against fixed vectors, the decoder's checks in their order with
// their texts, encode and decode as inverses, the cutting of snapshots into chunks, the error texts,
// and what a forged message can make the decoder allocate.
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"

#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "src/adapter/qel/behavior/lifecycle/snapshot_chunks.hpp"
#include "src/adapter/qel/behavior/lifecycle/snapshot_reassembly_error.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/byte_builder.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::lifecycle {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using M = MigrationMessage;
using Code = MigrationFailureReason::Code;
using testing::ByteBuilder;
using wire::testing::unhex;

// Four distinct words, so each of the link's fields lands at a place of its own in the encoded
// vectors.
constexpr CausalLink kLink{0x1111, 0x2222, 0x3333, 0x4444};

// An empty payload leaves e.payload default-constructed rather than holding a copy of zero bytes.
CausalEvent event(std::string_view payload, CausalLink link, uint64_t stamp) {
  CausalEvent e;
  if (!payload.empty()) {
    e.payload = wire::SharedBytes::copy_of(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  e.link = link;
  e.timestamp_ns = stamp;
  return e;
}

// On an encode failure this records the error text and returns empty bytes, so the caller's
// comparison fails instead of dereferencing an error.
Bytes encoded(const M& m) {
  auto r = m.encode();
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Bytes{};
}

// Each case is checked both ways: the message must encode to exactly the hex, and the hex must
// decode back to the message. The vectors begin with the type byte and write integers low byte
// first. MigrationFailed follows its origin with a 16-bit reason code and then whatever that
// reason carries.
TEST(MigrationMessageLayout, FixedVectors) {
  struct Case {
    const char* what;
    M message;
    const char* hex;
  };
  const Case cases[] = {
      {"TakeSnapshot", M{M::TakeSnapshot{0x0102030405060708, 0x1122334455667788}},
       "00" "0807060504030201" "8877665544332211"},
      {"SnapshotReady", M{M::SnapshotReady{0xAB, 9, 1, 3, {0xDE, 0xAD}}},
       "01" "ab00000000000000" "0900000000000000" "01000000" "03000000" "02000000" "dead"},
      {"RestoreComplete", M{M::RestoreComplete{0xAB, 0x100}}, "02" "ab00000000000000" "0001000000000000"},
      {"ReplayComplete", M{M::ReplayComplete{0xAB, 7, kLink}},
       "03" "ab00000000000000" "0700000000000000"
       "1111000000000000" "2222000000000000" "3333000000000000" "4444000000000000"},
      {"CutoverNotify", M{M::CutoverNotify{0xAB, 0xCD}}, "04" "ab00000000000000" "cd00000000000000"},
      {"CleanupComplete", M{M::CleanupComplete{0xAB}}, "05" "ab00000000000000"},
      {"MigrationFailed Unsupported", M{M::MigrationFailed{0xAB, MigrationFailureReason::of(Code::Unsupported)}},
       "06" "ab00000000000000" "0200"},
      {"MigrationFailed StateFailed", M{M::MigrationFailed{0xAB, MigrationFailureReason::state_failed("no")}},
       "06" "ab00000000000000" "0300" "0200" "6e6f"},
      {"MigrationFailed NotReadyTimeout", M{M::MigrationFailed{0xAB, MigrationFailureReason::not_ready_timeout(5)}},
       "06" "ab00000000000000" "0600" "05"},
      {"BufferedEvents", M{M::BufferedEvents{0xAB, {event("hi", kLink, 0x99), event("", kLink, 1)}}},
       "07" "ab00000000000000" "02000000"
       "1111000000000000" "2222000000000000" "3333000000000000" "4444000000000000" "02000000" "6869" "9900000000000000"
       "1111000000000000" "2222000000000000" "3333000000000000" "4444000000000000" "00000000" "0100000000000000"},
      {"ActivateTarget", M{M::ActivateTarget{0xAB}}, "08" "ab00000000000000"},
      {"ActivateAck", M{M::ActivateAck{0xAB, 0x42}}, "09" "ab00000000000000" "4200000000000000"},
      {"SnapshotSource", M{M::SnapshotSource{0xAB, {7, 0x0102030405060708}, 0xCD}},
       "0a" "ab00000000000000" "0700000000000000" "0807060504030201" "cd00000000000000"},
      {"SourceSettled Kept", M{M::SourceSettled{0xAB, {7, 0x1122}, SettleOutcome::Kept}},
       "0b" "ab00000000000000" "0700000000000000" "2211000000000000" "00"},
      {"SourceSettled Retired", M{M::SourceSettled{0xAB, {7, 0x1122}, SettleOutcome::Retired}},
       "0b" "ab00000000000000" "0700000000000000" "2211000000000000" "01"},
      {"SettledAck", M{M::SettledAck{0xAB, {7, 0x1122}}}, "0c" "ab00000000000000" "0700000000000000" "2211000000000000"},
  };
  // The trace names the failing case, since every case shares the same assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = unhex(c.hex);
    EXPECT_EQ(encoded(c.message), bytes);
    const auto decoded = M::decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.message);
  }
}

// One value of every type and every failure reason, with fields wider than a byte.
std::vector<M> every_message() {
  // Every byte of o differs, so a slip in width or byte order of the origin field shows in the
  // round trip.
  const uint64_t o = 0xFEDCBA9876543210;
  return {
      M{M::TakeSnapshot{o, UINT64_MAX}},
      M{M::SnapshotReady{o, 1, 0, 1, {}}},
      M{M::SnapshotReady{o, UINT64_MAX, 699'999, 700'000, Bytes(kMaxSnapshotChunkSize, 0x5A)}},
      M{M::RestoreComplete{o, 77}},
      M{M::ReplayComplete{o, 78, CausalLink{o, UINT64_MAX, 78, 3}}},
      M{M::CutoverNotify{o, 12}},
      M{M::CleanupComplete{o}},
      M{M::MigrationFailed{o, MigrationFailureReason::of(Code::NotAccepting)}},
      M{M::MigrationFailed{o, MigrationFailureReason::of(Code::NoFactory)}},
      M{M::MigrationFailed{o, MigrationFailureReason::of(Code::Unsupported)}},
      M{M::MigrationFailed{o, MigrationFailureReason::state_failed("restore failed: ünïcode ✓")}},
      M{M::MigrationFailed{o, MigrationFailureReason::of(Code::ReservedCode)}},
      M{M::MigrationFailed{o, MigrationFailureReason::identity_transport_failed(std::string(65535, 'x'))}},
      M{M::MigrationFailed{o, MigrationFailureReason::not_ready_timeout(255)}},
      M{M::BufferedEvents{o, {}}},
      M{M::BufferedEvents{o, {event(std::string(kMaxBufferedEventPayload, 'p'), kLink, 5), event("", {}, 0)}}},
      M{M::ActivateTarget{o}},
      M{M::ActivateAck{o, 79}},
      M{M::SnapshotSource{o, {UINT64_MAX, UINT64_MAX - 1}, UINT64_MAX - 2}},
      M{M::SourceSettled{o, {80, 81}, SettleOutcome::Retired}},
      M{M::SettledAck{o, {UINT64_MAX, 0}}},
  };
}

// types_seen marks each type byte produced. The final loop fails for any type below
// kMigrationMessageTypes that every_message lacks, so a new type must be added there.
TEST(MigrationMessageLayout, EncodeThenDecodeGivesTheMessageBack) {
  std::vector<bool> types_seen(kMigrationMessageTypes, false);
  for (const M& m : every_message()) {
    SCOPED_TRACE(static_cast<int>(m.type()));
    types_seen[m.type()] = true;
    const Bytes bytes = encoded(m);
    ASSERT_FALSE(bytes.empty());
    // The first encoded byte must be the message's type, the byte the decoder switches on.
    EXPECT_EQ(bytes[0], m.type());
    const auto back = M::decode(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  for (uint8_t t = 0; t < kMigrationMessageTypes; ++t) EXPECT_TRUE(types_seen[t]) << "type " << int(t);
}

// decode reads only what the message needs and ignores the rest. This is checked for a message
// ending in a length-prefixed chunk and for a fixed-size one.
TEST(MigrationMessageLayout, BytesAfterACompleteMessageAreIgnored) {
  const M ready{M::SnapshotReady{3, 4, 0, 1, {1, 2, 3}}};
  Bytes bytes = encoded(ready);
  bytes.insert(bytes.end(), {9, 9, 9});
  const auto decoded = M::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, ready);

  Bytes cleanup = encoded(M{M::CleanupComplete{3}});
  cleanup.push_back(0xFF);
  EXPECT_TRUE(M::decode(cleanup));
}

// Every case must fail with kind StateFailed and detail equal to the case text, and text() adds
// the "state operation failed: " prefix.
TEST(MigrationMessageDecode, FailureTexts) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string text;
  };
  // Writes type 1, two u64 fields, index, total and a declared chunk length, then `present` filler
  // bytes, so the declared and actual lengths can differ.
  const auto ready = [](uint32_t index, uint32_t total, uint32_t len, size_t present) {
    return ByteBuilder{}.u8(1).u64(7).u64(8).u32(index).u32(total).u32(len).fill(present).bytes();
  };
  const auto failed = [](uint16_t code) { return ByteBuilder{}.u8(6).u64(7).u16(code); };
  const auto buffered = [](uint32_t count) { return ByteBuilder{}.u8(7).u64(7).u32(count); };
  // Appends 32 bytes for the link, a payload length and `present` bytes that must cover the
  // payload plus its 8-byte timestamp. An event is thus at least 32 + 4 + 8 = 44 bytes.
  const auto one_event = [](ByteBuilder b, uint32_t payload_len, size_t present) {
    return b.fill(32).u32(payload_len).fill(present).bytes();
  };
  // Each truncation case is one byte short of its type's fixed size; TakeSnapshot, for example,
  // needs 1 + 8 + 8 = 17. SnapshotReady's checks run in a set order: total at least 1, total at
  // most 700000, index below total, length at most 7000, then the payload present. So total 0 with
  // index 0 reports the total. The BufferedEvents bound is remaining / 44: 100 remaining bytes
  // allow 2 events, and 0 allow none.
  const Case cases[] = {
      {"empty", {}, "empty message"},
      {"type 13", {13}, "unknown message type: 13"},
      {"type 255", ByteBuilder{}.u8(255).fill(40).bytes(), "unknown message type: 255"},
      {"one byte of type 5", {5}, "truncated CleanupComplete"},
      {"16-byte TakeSnapshot", ByteBuilder{}.u8(0).fill(15).bytes(), "truncated TakeSnapshot"},
      {"28-byte SnapshotReady", ByteBuilder{}.u8(1).fill(27).bytes(), "truncated SnapshotReady"},
      {"16-byte RestoreComplete", ByteBuilder{}.u8(2).fill(15).bytes(), "truncated RestoreComplete"},
      {"48-byte ReplayComplete", ByteBuilder{}.u8(3).fill(47).bytes(), "truncated ReplayComplete"},
      {"16-byte CutoverNotify", ByteBuilder{}.u8(4).fill(15).bytes(), "truncated CutoverNotify"},
      {"10-byte MigrationFailed", ByteBuilder{}.u8(6).fill(9).bytes(), "truncated MigrationFailed header"},
      {"12-byte BufferedEvents", ByteBuilder{}.u8(7).fill(11).bytes(), "truncated BufferedEvents"},
      {"8-byte ActivateTarget", ByteBuilder{}.u8(8).fill(7).bytes(), "truncated ActivateTarget"},
      {"16-byte ActivateAck", ByteBuilder{}.u8(9).fill(15).bytes(), "truncated ActivateAck"},
      {"32-byte SnapshotSource", ByteBuilder{}.u8(10).fill(31).bytes(), "truncated SnapshotSource"},
      {"25-byte SourceSettled", ByteBuilder{}.u8(11).fill(24).bytes(), "truncated SourceSettled"},
      {"24-byte SettledAck", ByteBuilder{}.u8(12).fill(23).bytes(), "truncated SettledAck"},
      {"SourceSettled outcome 2", ByteBuilder{}.u8(11).fill(24).u8(2).bytes(), "unknown SourceSettled outcome 2"},
      // SnapshotReady's checks, in order.
      {"total 0 and index 0", ready(0, 0, 0, 0), "SnapshotReady: total_chunks must be >= 1"},
      {"total 700001", ready(0, 700'001, 0, 0),
       "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
      {"index at total", ready(5, 5, 0, 0), "SnapshotReady: chunk_index 5 out of range for total_chunks 5"},
      {"chunk of 7001 with 7001 bytes", ready(0, 1, 7001, 7001),
       "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      {"chunk one byte short", ready(0, 1, 10, 9), "truncated snapshot payload"},
      // MigrationFailed.
      {"code 6 in 11 bytes", failed(6).bytes(), "truncated NotReadyTimeout attempts field"},
      {"code 7", failed(7).fill(4).bytes(), "unknown MigrationFailureReason code 7"},
      {"code 65535", failed(65535).bytes(), "unknown MigrationFailureReason code 65535"},
      {"code 3 with one length byte", failed(3).u8(1).bytes(), "truncated StateFailed message length prefix"},
      {"code 3 with a short body", failed(3).u16(5).text("ab").bytes(), "truncated StateFailed message body"},
      {"code 5 without a length", failed(5).bytes(), "truncated IdentityTransportFailed message length prefix"},
      {"code 5 with a stray byte", failed(5).u16(2).u8('a').u8(0xFF).bytes(),
       "IdentityTransportFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"code 3 with a surrogate", failed(3).u16(4).u8('x').u8(0xED).u8(0xA0).u8(0x80).bytes(),
       "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"code 3 with a broken third byte", failed(3).u16(3).u8(0xE2).u8(0x82).u8('a').bytes(),
       "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"code 3 ending inside a character", failed(3).u16(4).text("ab").u8(0xE2).u8(0x82).bytes(),
       "StateFailed message is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      // BufferedEvents.
      {"13 bytes with count 1", buffered(1).bytes(),
       "BufferedEvents: count 1 exceeds bound (remaining=0, min_event_size=44, max_possible=0, hard_cap=1000000)"},
      {"count 2^32-1 in 100 bytes", buffered(UINT32_MAX).fill(100).bytes(),
       "BufferedEvents: count 4294967295 exceeds bound (remaining=100, min_event_size=44, max_possible=2, "
       "hard_cap=1000000)"},
      {"payload over the cap", one_event(buffered(1), 7001, 7009), "buffered event payload 7001 exceeds per-event cap 7000"},
      {"payload one byte short", one_event(buffered(1), 1, 8), "truncated event payload"},
      {"second event truncated", one_event(buffered(2), 10, 10 + 8 + 35), "truncated buffered event"},
  };
  // ASSERT_FALSE stops the case before error() is read on a success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = M::decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MigrationError::Kind::StateFailed);
    EXPECT_EQ(r.error().detail, c.text);
    EXPECT_EQ(r.error().text(), "state operation failed: " + c.text);
  }
}

// Decoding edges: each of these must succeed.
TEST(MigrationMessageDecode, EdgesThatDecode) {
  // Nine bytes of type 5.
  const auto cleanup = M::decode(ByteBuilder{}.u8(5).u64(0x77).bytes());
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(*cleanup, (M{M::CleanupComplete{0x77}}));
  // The largest chunk count and chunk size; an empty chunk.
  const auto most = M::decode(ByteBuilder{}.u8(1).u64(1).u64(2).u32(699'999).u32(700'000).u32(7000).fill(7000, 3).bytes());
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(std::get<M::SnapshotReady>(most->body).snapshot_bytes, Bytes(7000, 3));
  EXPECT_TRUE(M::decode(ByteBuilder{}.u8(1).u64(1).u64(2).u32(0).u32(1).u32(0).bytes()));
  // NotReadyTimeout's attempts are byte 11.
  const auto timeout = M::decode(ByteBuilder{}.u8(6).u64(1).u16(6).u8(42).bytes());
  ASSERT_TRUE(timeout);
  EXPECT_EQ(std::get<M::MigrationFailed>(timeout->body).reason, MigrationFailureReason::not_ready_timeout(42));
  // A reason without a payload ignores what follows.
  const auto reserved = M::decode(ByteBuilder{}.u8(6).u64(1).u16(4).fill(3, 0xFF).bytes());
  ASSERT_TRUE(reserved);
  EXPECT_EQ(std::get<M::MigrationFailed>(reserved->body).reason.code, Code::ReservedCode);
}

// The reason text has a 16-bit length prefix. Encoding fails from 65536 bytes up, while 65535
// round-trips in every_message.
TEST(MigrationMessageEncode, LengthsThatDoNotFitFail) {
  const M too_long{M::MigrationFailed{1, MigrationFailureReason::state_failed(std::string(65536, 'x'))}};
  const auto r = too_long.encode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "state operation failed: failure reason message length 65536 exceeds u16::MAX");
  const M also{M::MigrationFailed{1, MigrationFailureReason::identity_transport_failed(std::string(70000, 'x'))}};
  EXPECT_EQ(also.encode().error().detail, "failure reason message length 70000 exceeds u16::MAX");
}

// Snapshots are cut into 7000-byte chunks, the last taking the remainder; 20000 bytes gives 7000,
// 7000 and 6000. An empty snapshot still yields one empty chunk, which keeps total_chunks at the
// decoder's minimum of 1.
TEST(SnapshotChunks, CutIntoChunksOf7000) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {7000, {7000}}, {7001, {7000, 1}}, {9000, {7000, 2000}}, {20000, {7000, 7000, 6000}},
      {21000, {7000, 7000, 7000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes snapshot(c.size);
    // Byte i is i * 7, so chunks joined in the wrong order or at the wrong offsets would not match
    // the snapshot.
    for (size_t i = 0; i < c.size; ++i) snapshot[i] = static_cast<uint8_t>(i * 7);
    const auto r = chunk_snapshot(0xAB, snapshot, 41);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.chunks.size());
    Bytes joined;
    for (size_t i = 0; i < r->size(); ++i) {
      const auto& ready = std::get<M::SnapshotReady>((*r)[i].body);
      EXPECT_EQ(ready.daemon_origin, 0xABu);
      EXPECT_EQ(ready.seq_through, 41u);
      EXPECT_EQ(ready.chunk_index, i);
      EXPECT_EQ(ready.total_chunks, c.chunks.size());
      EXPECT_EQ(ready.snapshot_bytes.size(), c.chunks[i]);
      joined.insert(joined.end(), ready.snapshot_bytes.begin(), ready.snapshot_bytes.end());
      // Every chunk chunk_snapshot makes must also pass the decoder's own checks.
      EXPECT_TRUE(M::decode(encoded((*r)[i])));
    }
    EXPECT_EQ(joined, snapshot);
  }
}

// text() is the display form and debug() the structural one. Origins and nodes print in hex in
// text() and in decimal in debug(): 0xAB is 171, and 0xD, 0xF00 and 0xBA2 are 13, 3840 and 2978.
// debug() escapes quotes and newlines, while text() keeps them raw.
TEST(MigrationErrorText, DisplayAndStructuralForms) {
  using P = MigrationPhase;
  struct Case {
    MigrationError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {MigrationError::daemon_not_found(0xAB), "daemon 0xab not found", "DaemonNotFound(171)"},
      {MigrationError::target_unavailable(1), "target node 0x1 unavailable", "TargetUnavailable(1)"},
      {MigrationError::no_target_available(), "no candidate node satisfies the daemon's capability requirements",
       "NoTargetAvailable"},
      {MigrationError::state_failed("say \"no\"\n"), "state operation failed: say \"no\"\n",
       "StateFailed(\"say \\\"no\\\"\\n\")"},
      {MigrationError::already_migrating(0), "daemon 0x0 already migrating", "AlreadyMigrating(0)"},
      {MigrationError::wrong_phase(P::Snapshot, P::Transfer), "wrong migration phase: expected Snapshot, got Transfer",
       "WrongPhase { expected: Snapshot, got: Transfer }"},
      {MigrationError::wrong_phase(P::Cutover, P::Replay), "wrong migration phase: expected Cutover, got Replay",
       "WrongPhase { expected: Cutover, got: Replay }"},
      {MigrationError::snapshot_too_large(30064771065001, 30064771065000),
       "snapshot too large: 30064771065001 bytes exceeds max 30064771065000 bytes",
       "SnapshotTooLarge { size: 30064771065001, max: 30064771065000 }"},
      {MigrationError::buffer_full(10, 2048), "migration buffer full: 10 events / 2048 bytes",
       "BufferFull { events: 10, bytes: 2048 }"},
      {MigrationError::wrong_peer(0xD, 0xF00, 0xBA2), "migration 0xd: peer 0xf00 not the recorded principal 0xba2",
       "WrongPeer { daemon_origin: 13, from: 3840, expected: 2978 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(migration_phase_name(P::Restore), "Restore");
  EXPECT_EQ(migration_phase_name(P::Complete), "Complete");
}

// text() gives the structural form, and the error also formats through fmt with the same text.
TEST(SnapshotReassemblyErrorText, StructuralForm) {
  using E = SnapshotReassemblyError;
  EXPECT_EQ(E::chunk_too_large(7001).text(), "ChunkTooLarge { len: 7001 }");
  EXPECT_EQ(E::zero_total_chunks().text(), "ZeroTotalChunks");
  EXPECT_EQ(E::chunk_index_out_of_range(3, 2).text(), "ChunkIndexOutOfRange { chunk_index: 3, total_chunks: 2 }");
  EXPECT_EQ(E::total_chunks_too_large(700001).text(), "TotalChunksTooLarge { total_chunks: 700001 }");
  EXPECT_EQ(E::total_chunks_mismatch(4, 5).text(), "TotalChunksMismatch { got: 4, expected: 5 }");
  EXPECT_EQ(E::stale_seq_through(1, 9).text(), "StaleSeqThrough { got: 1, latest: 9 }");
  EXPECT_EQ(E::too_many_pending_bytes(10, 20, 25).text(), "TooManyPendingBytes { buffered: 10, incoming: 20, cap: 25 }");
  EXPECT_EQ(fmt::format("snapshot reassembly failed: {}", E::chunk_too_large(7001)),
            "snapshot reassembly failed: ChunkTooLarge { len: 7001 }");
}

// A failure's text is the most a refused message costs; it does not grow with what is declared.
constexpr size_t kErrorTextBudget = 512;

// Each input declares a huge count or length with only a few bytes behind it. Decoding must fail
// with a peak allocation within the 512-byte error budget, so no declared size may drive an
// allocation. The test is skipped where the build has no allocation hooks.
TEST(MigrationMessageDecode, ForgedCountsAndLengthsAllocateNothingByThem) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation hooks in this build";
  const Bytes forged[] = {
      ByteBuilder{}.u8(7).u64(1).u32(UINT32_MAX).fill(44).bytes(),            // event count
      ByteBuilder{}.u8(7).u64(1).u32(kMaxBufferedEvents).fill(44).bytes(),    // event count at the hard cap
      ByteBuilder{}.u8(1).u64(1).u64(1).u32(0).u32(1).u32(UINT32_MAX).fill(16).bytes(),  // chunk length
      ByteBuilder{}.u8(1).u64(1).u64(1).u32(0).u32(UINT32_MAX).u32(7000).fill(16).bytes(),  // chunk count
      ByteBuilder{}.u8(6).u64(1).u16(3).u16(UINT16_MAX).fill(16).bytes(),     // string length
      ByteBuilder{}.u8(7).u64(1).u32(1).fill(32).u32(UINT32_MAX).fill(8).bytes(),  // event payload length
  };
  for (const Bytes& bytes : forged) {
    testing::AllocationCounter allocs;
    const auto r = M::decode(bytes);
    const size_t used = allocs.peak_bytes();
    ASSERT_FALSE(r);
    EXPECT_LE(used, kErrorTextBudget) << r.error().text();
  }
}

// After the count there are 32 + 4 + (44000 - 36) = 44000 bytes, exactly 1000 minimum-size events,
// so the count passes its bound. The first event then declares a 7001-byte payload, over the cap.
// Any reservation may cover at most the 1000 events the bytes can hold, and no more than twice the
// input's size.
TEST(MigrationMessageDecode, EventsAreReservedOnlyAsFarAsTheBytesHoldThem) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation hooks in this build";
  // As many events as 44 KB can hold, the first of them forged to fail.
  const uint32_t count = 1000;
  const Bytes bytes = ByteBuilder{}.u8(7).u64(1).u32(count).fill(32).u32(7001).fill(count * 44 - 36).bytes();
  testing::AllocationCounter allocs;
  const auto r = M::decode(bytes);
  const size_t used = allocs.peak_bytes();
  ASSERT_FALSE(r);
  EXPECT_LE(used, count * sizeof(CausalEvent) + kErrorTextBudget);
  EXPECT_LE(used, 2 * bytes.size());
}

}  // namespace
}  // namespace qel::lifecycle
