// Daemon snapshots ("CDS1") and subscription ledgers: the byte layouts against vectors built field
// by field, the strict parse (every check refuses the whole snapshot), and encode and parse as
// inverses.
#include "src/adapter/qel/grivix/daemon_snapshot.hpp"

#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/byte_builder.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using testing::ByteBuilder;

// Fill 7 gives the daemon's keypair in every test here, and fill 8 gives the foreign key used in
// the swapped-key case.
identity::EntityKeypair daemon_key(uint8_t fill) {
  return identity::EntityKeypair::from_signing_key(testing::key_of(fill));
}

// The 89-byte header of a consistent snapshot of `key` through sequence `seq`, written field by
// field: magic, version, key, through_seq, head link, created_at_ns, state length.
ByteBuilder header(const identity::EntityKeypair& key, uint64_t seq, uint32_t state_len) {
  ByteBuilder b;
  // The parse table's single-byte edits rely on these offsets: magic 0..3, version 4, key 5..36,
  // through_seq 37..44, head link 45..76, created_at_ns 77..84 and state length 85..88.
  b.text("CDS1").u8(2).raw(key.entity_id().bytes()).u64(seq);
  // The link's first word is the key's origin hash and its third is `seq`, so the link agrees with
  // the key and through_seq; 0x0F0F and 0xC0FFEE are only read back in FieldsOfTheMinimum.
  b.u64(key.origin_hash()).u64(0x0F0F).u64(seq).u64(0xC0FFEE);  // head link
  b.u64(1'700'000'000'000'000'000).u32(state_len);
  return b;
}

// The smallest snapshot: header, no state, no bindings, no envelope.
Bytes minimal(const identity::EntityKeypair& key, uint64_t seq = 5) {
  // A zero bindings length and envelope flag 0 after the 89-byte header give 94 bytes, which the
  // encode test ties to kDaemonSnapshotMinLen.
  return header(key, seq, 0).u32(0).u8(0).bytes();
}

// Every byte is 0x3C except the leading version byte, and IdentityEnvelope::decode accepts the
// result in the encode test.
Bytes envelope_bytes() {
  Bytes e(identity::kIdentityEnvelopeLen, 0x3C);
  e[0] = identity::kIdentityEnvelopeVersion;
  return e;
}

TEST(DaemonSnapshotParse, Table) {
  const auto key = daemon_key(7);
  const auto other = daemon_key(8);
  struct Case {
    const char* what;
    Bytes bytes;
    bool parses;
  };
  // Each mutation starts from a fresh minimal snapshot, so a case breaks exactly one thing.
  const auto with = [&](std::function<void(Bytes&)> change) {
    Bytes b = minimal(key);
    change(b);
    return b;
  };
  // The envelope is 209 bytes (94 + 209 = 303 in the encode test). So 208 bytes after flag 1 is
  // one short, and "flag 1, then 0" is full length but starts with 0 instead of the version byte.
  // b[37] is the first byte of through_seq, b[61] the first byte of the link's sequence word, b +
  // 5 the first key byte and b[3] the last magic character.
  const Case cases[] = {
      {"the 94-byte minimum", minimal(key), true},
      {"state and bindings", header(key, 5, 3).text("abc").u32(2).u8(0).u8(0).u8(0).bytes(), true},
      {"with an envelope", header(key, 5, 0).u32(0).u8(1).raw(envelope_bytes()).bytes(), true},
      {"no flag byte", header(key, 5, 0).u32(0).bytes(), false},
      {"flag 1, then 0", header(key, 5, 0).u32(0).u8(1).u8(0).fill(208, 0x3C).bytes(), false},
      {"flag 1, envelope one byte short", header(key, 5, 0).u32(0).u8(1).u8(1).fill(207, 0x3C).bytes(), false},
      {"flag 1, envelope and a trailing byte", header(key, 5, 0).u32(0).u8(1).raw(envelope_bytes()).u8(0).bytes(), false},
      {"flag 2", header(key, 5, 0).u32(0).u8(2).bytes(), false},
      {"a trailing byte", with([](Bytes& b) { b.push_back(0); }), false},
      {"through_seq one above the link", with([](Bytes& b) { b[37] += 1; }), false},
      {"the link's sequence one above", with([](Bytes& b) { b[61] += 1; }), false},
      {"a swapped key", with([&](Bytes& b) { std::copy_n(other.entity_id().bytes().begin(), 32, b.begin() + 5); }),
       false},
      {"bad magic", with([](Bytes& b) { b[3] = '2'; }), false},
      {"version 1", with([](Bytes& b) { b[4] = 1; }), false},
      {"state longer than the bytes", header(key, 5, 6).text("abc").u32(0).u8(0).bytes(), false},
      {"bindings longer than the bytes", header(key, 5, 0).u32(2).u8(0).bytes(), false},
      {"state length 2^32-1", header(key, 5, UINT32_MAX).u32(0).u8(0).bytes(), false},
      {"88 bytes", with([](Bytes& b) { b.resize(88); }), false},
      {"3 bytes", {'C', 'D', 'S'}, false},
      {"empty", {}, false},
  };
  // Every refusal reports the same error text, whatever check caught it, so these cases can only
  // tell accept from refuse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = DaemonSnapshot::parse(c.bytes);
    EXPECT_EQ(r.ok(), c.parses);
    if (!r) {
      EXPECT_EQ(r.error().text(), "failed to parse snapshot bytes");
    }
  }
}

TEST(DaemonSnapshotParse, FieldsOfTheMinimum) {
  const auto key = daemon_key(7);
  // Sequence 9 instead of the default 5 shows that both through_seq and the link's sequence are
  // read from the bytes.
  const auto r = DaemonSnapshot::parse(minimal(key, 9));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entity_key, key.entity_id());
  EXPECT_EQ(r->through_seq, 9u);
  EXPECT_EQ(r->head_link, (lifecycle::CausalLink{key.origin_hash(), 0x0F0F, 9, 0xC0FFEE}));
  EXPECT_EQ(r->created_at_ns, 1'700'000'000'000'000'000u);
  EXPECT_TRUE(r->state.empty());
  EXPECT_TRUE(r->bindings.empty());
  EXPECT_FALSE(r->identity_envelope);
}

TEST(DaemonSnapshotEncode, WritesTheLayoutAndParsesBack) {
  const auto key = daemon_key(7);
  const Bytes state = {'s', 't', 'a', 't', 'e'};
  const Bytes bindings = {0, 0, 0, 0};
  DaemonSnapshot snapshot;
  snapshot.entity_key = key.entity_id();
  snapshot.through_seq = 5;
  snapshot.head_link = {key.origin_hash(), 0x0F0F, 5, 0xC0FFEE};
  snapshot.created_at_ns = 1'700'000'000'000'000'000;
  snapshot.state = wire::SharedBytes::copy_of(state);
  // Bindings are opaque bytes written after their own u32 length, while the state's length sits in
  // the header.
  snapshot.bindings = bindings;

  const Bytes expected = header(key, 5, 5).raw(state).u32(4).raw(bindings).u8(0).bytes();
  // 94 + 5 state bytes + 4 binding bytes = 103. This pins the builder to the minimum-length
  // constant before the encoder is compared against it.
  ASSERT_EQ(expected.size(), kDaemonSnapshotMinLen + 5 + 4);
  const auto bytes = snapshot.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  const auto back = DaemonSnapshot::parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, snapshot);

  // An envelope sets the flag byte to 1 and appends its 209 bytes verbatim, giving 303 + 9.
  snapshot.identity_envelope = identity::IdentityEnvelope::decode(envelope_bytes()).value();
  const auto sealed = snapshot.encode();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, header(key, 5, 5).raw(state).u32(4).raw(bindings).u8(1).raw(envelope_bytes()).bytes());
  EXPECT_EQ(sealed->size(), 303u + 5 + 4);
  const auto sealed_back = DaemonSnapshot::parse(*sealed);
  ASSERT_TRUE(sealed_back);
  EXPECT_EQ(*sealed_back, snapshot);
}

// Each forged input must be refused before anything is allocated. The first two announce 2^32-1
// bytes of state or bindings with nothing behind them. The third is complete except for one
// trailing byte, so that check comes before any allocation for the one-byte state.
TEST(DaemonSnapshotParse, ForgedLengthsAllocateNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation hooks in this build";
  const auto key = daemon_key(7);
  const Bytes forged[] = {
      header(key, 5, UINT32_MAX).u32(0).u8(0).bytes(),
      header(key, 5, 0).u32(UINT32_MAX).u8(0).bytes(),
      header(key, 5, 1).text("x").u32(0).u8(0).u8(0).bytes(),  // everything present, then a trailing byte
  };
  for (const Bytes& bytes : forged) {
    testing::AllocationCounter allocs;
    EXPECT_FALSE(DaemonSnapshot::parse(bytes));
    EXPECT_EQ(allocs.count(), 0u);
  }
}

wire::ChannelName channel(std::string_view name) { return wire::validate_channel_name(name).value(); }

TEST(SubscriptionLedger, Layout) {
  const SubscriptionLedger ledger = {
      {0x0102, channel("orders/eu"), std::nullopt},
      {7, channel("a"), Bytes{0xAA, 0xBB}},
  };
  // The ledger starts with a u32 entry count. Each entry is a u64 id, a u16 name length and the
  // name, then flag 0 for no token, or flag 1 followed by a u16 token length and the token.
  const Bytes expected = ByteBuilder{}
                             .u32(2)
                             .u64(0x0102).u16(9).text("orders/eu").u8(0)
                             .u64(7).u16(1).text("a").u8(1).u16(2).u8(0xAA).u8(0xBB)
                             .bytes();
  EXPECT_EQ(encode_subscription_ledger(ledger), expected);
  const auto back = decode_subscription_ledger(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ledger);
  // An empty ledger still writes its 4-byte count.
  EXPECT_EQ(encode_subscription_ledger({}), ByteBuilder{}.u32(0).bytes());
}

TEST(SubscriptionLedger, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool decodes;
  };
  // Writes the fixed part of one entry, id 1 plus the length-prefixed name, and leaves the flag
  // and token to each case.
  const auto entry = [](ByteBuilder b, std::string_view name) {
    return b.u64(1).u16(static_cast<uint16_t>(name.size())).text(name);
  };
  // An entry needs at least 8 + 2 + 1 name byte + 1 flag = 12 bytes, so 31 bytes cannot hold three
  // entries. Two 2-byte names without tokens take 4 + 2 x 13 = 30. Empty input decodes, but 3
  // bytes, too short for a count, does not.
  const Case cases[] = {
      {"empty", {}, true},
      {"count 0", ByteBuilder{}.u32(0).bytes(), true},
      {"35 bytes announcing 3", ByteBuilder{}.u32(3).fill(31).bytes(), false},
      {"30 bytes announcing 2 entries without tokens", entry(entry(ByteBuilder{}.u32(2), "ab").u8(0), "cd").u8(0).bytes(), true},
      {"a name starting with a slash", entry(ByteBuilder{}.u32(1), "/a").u8(0).bytes(), false},
      {"an uppercase name", entry(ByteBuilder{}.u32(1), "Ab").u8(0).bytes(), false},
      {"a name that is not UTF-8", entry(ByteBuilder{}.u32(1), "a\xFF").u8(0).bytes(), false},
      {"an empty name", entry(ByteBuilder{}.u32(1), "").u8(0).fill(1).bytes(), false},
      {"a name without room for its flag", entry(ByteBuilder{}.u32(1), "abc").bytes(), false},
      {"flag 2", entry(ByteBuilder{}.u32(1), "ab").u8(2).bytes(), false},
      {"a token", entry(ByteBuilder{}.u32(1), "ab").u8(1).u16(3).text("tok").bytes(), true},
      {"an empty token", entry(ByteBuilder{}.u32(1), "ab").u8(1).u16(0).bytes(), true},
      {"a token one byte short", entry(ByteBuilder{}.u32(1), "ab").u8(1).u16(3).text("to").bytes(), false},
      {"a token without its length", entry(ByteBuilder{}.u32(1), "abcdefghi").u8(1).u8(0).bytes(), false},
      {"a trailing byte", entry(ByteBuilder{}.u32(1), "ab").u8(0).u8(0).bytes(), false},
      {"3 bytes", {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode_subscription_ledger(c.bytes);
    EXPECT_EQ(r.ok(), c.decodes);
    // Accepted input must re-encode byte for byte, so the decoder admits only the encoder's own
    // form. Empty input is skipped because it re-encodes as a 4-byte zero count.
    if (r && !c.bytes.empty()) {
      EXPECT_EQ(encode_subscription_ledger(*r), c.bytes);
    }
  }
}

TEST(SubscriptionLedger, TableAndLedgerConvert) {
  const SubscriptionLedger ledger = {
      {2, channel("b"), std::nullopt},
      {1, channel("z"), Bytes{1}},
      {2, channel("b"), Bytes{9}},  // replaces the first
  };
  const SubscriptionTable table = subscription_table_of(ledger);
  ASSERT_EQ(table.size(), 2u);
  // Two entries remain, and the ledger comes back ordered by id (1 before 2), not by insertion or
  // channel name, with the later token for id 2.
  EXPECT_EQ(subscription_ledger_of(table), (SubscriptionLedger{{1, channel("z"), Bytes{1}}, {2, channel("b"), Bytes{9}}}));
}

TEST(SubscriptionLedger, AForgedCountAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation hooks in this build";
  // A count of 2^32-1 with only 100 bytes behind it must be refused without reserving room for the
  // announced entries.
  const Bytes forged = ByteBuilder{}.u32(UINT32_MAX).fill(100).bytes();
  testing::AllocationCounter allocs;
  EXPECT_FALSE(decode_subscription_ledger(forged));
  EXPECT_EQ(allocs.count(), 0u);
}

}  // namespace
}  // namespace qel::grivix
