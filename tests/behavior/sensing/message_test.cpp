// The sensing wire records: exact encodings of messages and deliveries, strict decoding (every
// refusal of the table below), the 4096-byte limit on both sides, and decoders that never
// allocate by a declared count.
#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using Kind = SensingDecodeError::Kind;
using wire::testing::hex;
using wire::testing::unhex;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes fill(size_t n, uint8_t b) { return Bytes(n, b); }
// A key whose 32 bytes all equal b.
Key32 key32(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}
// 0x20 and 32 bytes of `b`.
Bytes id32(uint8_t b) { return cat({{0x20}, fill(32, b)}); }

// The message kKind1 encodes. Node 300 and clamp 200 each need a two-byte varint, and the refusal
// table splices kKind1 at fixed offsets, so changing a field here moves those offsets.
SensingMessage kind1() {
  SensingMessage m;
  m.kind = 1;
  m.node = 300;
  m.name = "t";
  m.constraints_bytes = Bytes(4, 0);
  m.constraints_commitment = key32(0x33);
  m.duration_a = Duration::from_secs(1);
  m.target = SensingTarget::for_node(7);
  m.count = CountPolicy::clamp(200);
  m.owner_root = key32(0x44);
  m.interest_key = key32(0x55);
  m.duration_c = Duration(2, 5);
  return m;
}

// The exact encoding of kind1(), checked both ways in the first test.
const Bytes kKind1 = cat({
    unhex("01" "AC02" "0174" "0400000000"), id32(0x33),
    unhex("010100" "00" "0107" "01C801" "00"), id32(0x44), id32(0x55), unhex("0205" "0000"),
});

// The field values kDelivery is written from. The refusal table's delivery offsets depend on the
// encoded width of each value.
UnsignedDelivery unsigned_delivery() {
  UnsignedDelivery d;
  d.interest_key = key32(0x01);
  d.node = 0x1234;
  d.epoch = 7;
  d.name = "t";
  d.revision = 300;
  d.status = 1;
  d.kind = DeliveryKind{DeliveryKind::kDetail, 0x1234};
  d.reading = Duration(0, 5);
  d.seq = 9;
  d.interval = Duration::from_secs(1);
  d.owner_root = key32(0x02);
  return d;
}

SensingDelivery delivery() {
  SensingDelivery d;
  // Assigning through the base reference copies only the UnsignedDelivery part, which leaves the
  // signature to be set next.
  static_cast<UnsignedDelivery&>(d) = unsigned_delivery();
  d.signature.fill(0x0F);
  return d;
}

// 148 bytes ending in a 0x40 length and the 64 signature bytes. The refusal table patches it at
// the offsets listed there.
const Bytes kDelivery = cat({
    id32(0x01), unhex("B424" "07" "0174" "AC02" "01" "01B424" "010005" "09" "0100"), id32(0x02),
    {0x40}, fill(64, 0x0F),
});

// Comparing hex strings makes a mismatch readable byte by byte, and decoding the bytes must give
// back the same message.
TEST(SensingMessageEncoding, KindOneIsWrittenFieldByField) {
  const auto bytes = kind1().encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(*bytes), hex(kKind1));
  const auto back = SensingMessage::decode(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, kind1());
}

// Kind 2 is the kind byte, an id32 and an optional node. That is a 0 when absent (1 + 33 + 1 = 35
// bytes), or a 1 and the node's varint when present; 300 takes two bytes, so 37.
TEST(SensingMessageEncoding, KindTwoNamesAKeyAndOptionallyANode) {
  SensingMessage m;
  m.kind = 2;
  m.interest_key = key32(0xAB);
  EXPECT_EQ(*m.encode(), cat({{2}, id32(0xAB), {0}}));
  EXPECT_EQ(m.encode()->size(), 35u);
  m.notice_node = 300;
  EXPECT_EQ(*m.encode(), cat({{2}, id32(0xAB), {1, 0xAC, 0x02}}));
  EXPECT_EQ(m.encode()->size(), 37u);
  EXPECT_EQ(*SensingMessage::decode(*m.encode()), m);
}

TEST(SensingMessageEncoding, EveryKindRoundTripsAndPutsItsFieldsInItsOwnOrder) {
  // Kinds 0 and 1 do not carry owner_cert, so the expectation's cert is cleared before comparing.
  // Kinds 3 and 4 end with the length 156 written as 9C 01 and then the 156 cert bytes, 158 in
  // all.
  for (uint8_t kind : {0, 1, 3, 4}) {
    SensingMessage m = kind1();
    m.kind = kind;
    m.target = SensingTarget::for_tags({{"k", "v"}, {"a", "b"}});
    m.owner_cert.fill(0xC5);
    const auto bytes = m.encode();
    ASSERT_TRUE(bytes);
    const auto back = SensingMessage::decode(*bytes);
    ASSERT_TRUE(back) << int(kind) << ": " << back.error().text();
    if (kind == 0 || kind == 1) m.owner_cert = {};  // not carried
    EXPECT_EQ(*back, m) << int(kind);
    if (kind >= 3) {
      ASSERT_GT(bytes->size(), 158u);
      EXPECT_EQ(Bytes(bytes->end() - 158, bytes->end()), cat({{0x9C, 0x01}, fill(156, 0xC5)})) << int(kind);
    }
    if (kind == 0) {
      EXPECT_EQ(Bytes(bytes->end() - 2, bytes->end()), (Bytes{0xAC, 0x02})) << "node comes last";
    }
  }
}

TEST(SensingMessageEncoding, ElementWriters) {
  struct Case {
    const char* what;
    std::function<void(wire::RecordWriter&)> write;
    Bytes expected;
  };
  // A tagged u16 writes its mode, then the value unless the mode is 2, and any mode above 3 is
  // written as 3. Tags and nodes keep the order and duplicates they were given, unlike canonical
  // bytes. A pair whose second value is UINT32_MAX counts as absent.
  const std::vector<Case> cases = {
      {"clamp 200", [](auto& w) { write_tagged_u16(w, 1, 200); }, {1, 0xC8, 0x01}},
      {"all", [](auto& w) { write_tagged_u16(w, 2, 9); }, {2}},
      {"mode above 3 written as 3", [](auto& w) { write_tagged_u16(w, 9, 5); }, {3, 5}},
      {"tags", [](auto& w) { write_sensing_target(w, SensingTarget::for_tags({{"k", "v"}, {"ab", "c"}})); },
       unhex("0402" "016B" "0176" "026162" "0163")},
      {"id32", [](auto& w) { write_sensing_target(w, SensingTarget::for_id32(key32(9))); }, cat({{3}, id32(9)})},
      {"nodes as given", [](auto& w) { write_sensing_target(w, SensingTarget::for_nodes({5, 3, 5})); }, {2, 3, 5, 3, 5}},
      {"pair absent", [](auto& w) { write_optional_pair(w, 7, UINT32_MAX); }, {0}},
      {"pair present", [](auto& w) { write_optional_pair(w, 7, 8); }, {1, 7, 8}},
  };
  for (const auto& c : cases) {
    // Each case writes into its own empty buffer.
    Bytes out;
    wire::RecordWriter w(out);
    c.write(w);
    EXPECT_EQ(hex(out), hex(c.expected)) << c.what;
  }
}

TEST(SensingDeliveryEncoding, IsWrittenFieldByFieldAndRoundTrips) {
  const auto bytes = sensing_record_encode(delivery());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(*bytes), hex(kDelivery));
  const auto back = SensingDelivery::decode(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, delivery());
}

TEST(SensingDeliveryEncoding, KindsAboveFiveAreWrittenAsRegistrations) {
  SensingDelivery d = delivery();
  // Kind 9 comes back as {5, 0}: the writer turns any kind above 5 into kind 5 and drops its
  // second field.
  d.kind = DeliveryKind{9, 0x1234};
  const auto back = SensingDelivery::decode(*sensing_record_encode(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, (DeliveryKind{5, 0}));
}

TEST(SensingDeliveryEncoding, TheLimitIs4096BytesOnEitherSide) {
  SensingDelivery d = delivery();
  d.name.clear();
  const size_t base = sensing_record_encode(d)->size();
  // With an empty name the length takes one byte. A name of 128 or more bytes needs two, so the
  // total becomes base + 1 + name length, which this choice makes 4097.
  d.name.assign(4097 - (base + 1), 'n');  // the name's length now takes two bytes
  const auto too_large = sensing_record_encode(d);
  ASSERT_FALSE(too_large);
  // The error reports the size the record would have had.
  EXPECT_EQ(too_large.error(), (SensingEncodeError{SensingEncodeError::Kind::TooLarge, 4097}));
  EXPECT_EQ(too_large.error().text(), "sensing record of 4097 bytes is too large (max 4096)");

  // One byte shorter gives exactly 4096, which both the encoder and the decoder accept.
  d.name.pop_back();
  const auto exact = sensing_record_encode(d);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 4096u);
  EXPECT_TRUE(SensingDelivery::decode(*exact));
  Bytes over = *exact;
  over.push_back(0);
  // The appended byte would otherwise be a trailing byte (Record), but the size limit is reported
  // instead.
  EXPECT_EQ(SensingDelivery::decode(over).error().kind, Kind::TooLarge);

  SensingMessage m = kind1();
  m.name.assign(5000, 'n');
  // Messages are held to the same limit.
  EXPECT_EQ(m.encode().error().kind, SensingEncodeError::Kind::TooLarge);
}

// ---- refusals ----

Bytes replace(Bytes b, size_t at, size_t n, const Bytes& with) {
  // Splices `with` over the n bytes at `at`. The lengths may differ, so every byte after the
  // splice shifts.
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  return b;
}

// Offsets in kKind1: target 47..48, count 49..51, marker 52. Offsets in kDelivery: id32 0..32, node 33..34, epoch 35, name 36..37, revision 38..39, status 40,
// kind 41..43, reading 44..46, seq 47, interval 48..49, owner_root 50..82, signature 83..147.
TEST(SensingDecoding, RefusalTable) {
  // The offsets listed above assume this size.
  ASSERT_EQ(kDelivery.size(), 148u);
  struct Case {
    const char* what;
    Bytes event;
    bool message;  // SensingMessage (else SensingDelivery)
    Kind kind;
  };
  // Each case alters one spot in a valid record, or builds a short one, and names the refusal
  // expected. Varints must be minimal and fit their width in both value and byte count, and a
  // record must end exactly at its last field.
  const std::vector<Case> cases = {
      {"empty message", {}, true, Kind::Empty},
      {"empty delivery", {}, false, Kind::Empty},
      {"kind 5", cat({{5}, fill(40, 0)}), true, Kind::UnknownKind},
      {"kind 128", {0x80, 0x01}, true, Kind::UnknownKind},
      {"4097 bytes", fill(4097, 2), true, Kind::TooLarge},
      {"id32 length 31", cat({{2, 0x1F}, fill(31, 1), {0}}), true, Kind::FixedLength},
      {"id32 length 33", cat({{2, 0x21}, fill(33, 1), {0}}), true, Kind::FixedLength},
      {"signature length 63", replace(kDelivery, 83, 65, cat({{0x3F}, fill(63, 0x0F)})), false, Kind::FixedLength},
      {"optional duration tag 2", replace(kDelivery, 44, 1, {2}), false, Kind::Record},
      {"seconds overflow", replace(kDelivery, 48, 2, unhex("FFFFFFFFFFFFFFFFFF01" "8094EBDC03")), false,
       Kind::DurationOverflow},
      {"marker 1", replace(kKind1, 52, 1, {1}), true, Kind::Marker},
      {"message trailing byte", cat({kKind1, {0}}), true, Kind::Record},
      {"delivery trailing byte", cat({kDelivery, {0}}), false, Kind::Record},
      {"truncated", Bytes(kDelivery.begin(), kDelivery.end() - 1), false, Kind::Record},
      {"u16 varint over 16 bits", replace(kKind1, 49, 3, {1, 0xFF, 0xFF, 0x04}), true, Kind::Record},
      {"u16 varint of four bytes", replace(kKind1, 49, 3, {1, 0x80, 0x80, 0x80, 0x01}), true, Kind::Record},
      {"u32 varint over 32 bits", replace(kDelivery, 48, 2, {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}), false, Kind::Record},
      {"u64 varint over 64 bits", replace(kDelivery, 33, 2, unhex("FFFFFFFFFFFFFFFFFF02")), false, Kind::Record},
      {"u64 varint of eleven bytes", replace(kDelivery, 33, 2, unhex("8080808080808080808000")), false, Kind::Record},
      {"non-minimal varint", replace(kDelivery, 35, 1, {0x87, 0x00}), false, Kind::Record},
      {"name not UTF-8", replace(kDelivery, 36, 2, {2, 0xFF, 0xFE}), false, Kind::Record},
      {"status 3", replace(kDelivery, 40, 1, {3}), false, Kind::Status},
      {"delivery kind 6", replace(kDelivery, 41, 3, {6}), false, Kind::DeliveryKind},
      {"target kind 5", replace(kKind1, 47, 2, {5}), true, Kind::TargetKind},
      {"count mode 4", replace(kKind1, 49, 3, {4}), true, Kind::CountMode},
      {"owner cert of 155 bytes", [] {
         // Encodes a kind-4 message and swaps its 158-byte cert field for a 155-byte one with a
         // two-byte length, which decoding refuses as a fixed-length mismatch.
         SensingMessage m = kind1();
         m.kind = 4;
         Bytes b = *m.encode();
         return replace(b, b.size() - 158, 158, cat({{0x9B, 0x01}, fill(155, 0)}));
       }(), true, Kind::FixedLength},
  };
  for (const auto& c : cases) {
    // message picks the decoder the bytes go to, and ASSERT_FALSE stops the test at the first
    // record that decodes.
    if (c.message) {
      const auto r = SensingMessage::decode(c.event);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
    } else {
      const auto r = SensingDelivery::decode(c.event);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
    }
  }
}

TEST(SensingDecoding, NanosecondsOfASecondOrMoreCarryIntoTheSeconds) {
  // 1 s plus 1,500,000,000 ns decodes as 2 s and 500,000,000 ns, because the whole second carries
  // into the seconds.
  const Bytes carried = replace(kDelivery, 48, 2, unhex("01" "80DEA0CB05"));  // 1 s + 1,500,000,000 ns
  const auto d = SensingDelivery::decode(carried);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->interval, Duration(2, 500'000'000));
}

TEST(SensingDecoding, ErrorTextsNameTheFault) {
  EXPECT_EQ(SensingMessage::decode(Bytes{5}).error().text(), "unknown sensing message kind 5");
  // Offset 1 is the id32 length byte, right after the kind.
  EXPECT_EQ(SensingMessage::decode(cat({{2, 0x1F}, fill(31, 1), {0}})).error().text(),
            "fixed-size field at offset 1 announces 31 bytes (expected 32)");
}

TEST(SensingDecoding, AForgedCountCostsNoAllocation) {
  // A kind-1 message with an empty name and constraints whose Nodes (then Tags) target declares
  // 2^32 items: refused before anything is reserved.
  for (uint8_t target : {2, 4}) {
    // An empty name and empty constraints, then the target kind and a varint count. Only 64 bytes
    // follow, far short of what the count declares.
    const Bytes forged = cat({unhex("01" "07" "00" "00"), id32(0), unhex("00" "00"), {target},
                              unhex("8080808010"), fill(64, 1)});
    // GTEST_SKIP ends the whole test, so neither target runs without the counting allocator.
    // forged is built before counting starts, so its own allocation is not counted.
    if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
    testing::AllocationCounter allocs;
    const auto r = SensingMessage::decode(forged);
    EXPECT_EQ(allocs.count(), 0u);
    ASSERT_FALSE(r);
    // LengthPastEnd shows the declared count was checked against the bytes left instead of being
    // used to reserve.
    EXPECT_EQ(r.error().record.kind, wire::RecordError::Kind::LengthPastEnd);
  }
}

}  // namespace
}  // namespace qel::sensing
