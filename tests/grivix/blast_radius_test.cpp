/*
 * Checks the byte record and BLAKE3 hash of a blast radius. blast_radius_record lays out nodes,
 * chains, daemons, an optional delay, a four-byte little-endian stability delta and the warnings,
 * in that order. encode_blast_radius hashes that record, and decode_blast_radius must either
 * invert it exactly or fail with a typed CommandRecordError. sample() is the radius shared by the
 * encoding and hash tests. The empty radius's hash is also checked against the all-zero sentinel
 * that IceActionProposal uses for a missing simulation.
 */
#include "src/adapter/qel/grivix/blast_radius.hpp"

#include "wire/src/error_text.hpp"
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using wire::Duration;
using WK = BlastWarning::Kind;

// Sets every field with values that take more than one varint byte or carry warning ids, so one
// record exercises each layout rule; node 300 encodes as 0xAC 0x02.
BlastRadius sample() {
  BlastRadius r;
  r.nodes = {1, 300};
  r.chains = {7};
  r.daemons = {DaemonRef{9, "db"}};
  r.delay = Duration::from_secs(30);
  r.stability_delta = 0.15f;
  r.warnings = {BlastWarning{WK::EvictionBypassesCooldown, 7, 1}, BlastWarning{WK::GlobalAvoidFlush}};
  return r;
}

// The nine bytes are a zero count each for nodes, chains and daemons, a zero option byte for the
// absent delay, four zero delta bytes and a zero warning count.
TEST(BlastRadiusEncoding, EmptyRadiusIsNineZeroBytes) {
  const BlastRadius empty;
  EXPECT_EQ(blast_radius_record(empty), Bytes(9, 0x00));
  // BLAKE3 of those nine bytes, as b3sum prints it.
  EXPECT_EQ(wire::hex_encode(encode_blast_radius(empty)),
            "9d15372b1830735a0a2d05214669e3271a754aac46fe303b68bb3046013a0574");
  // A default proposal carries the all-zero hash, and storing the empty radius's hash must clear
  // the simulation-missing flag, so even an empty simulation counts as done.
  IceActionProposal proposal;
  proposal.blast_radius_hash = encode_blast_radius(empty);
  EXPECT_FALSE(proposal.simulation_missing());
}

TEST(BlastRadiusEncoding, FieldsInOrderWithLittleEndianDelta) {
  const Bytes want = {
      0x02, 0x01, 0xAC, 0x02,         // nodes [1, 300]
      0x01, 0x07,                     // chains [7]
      0x01, 0x09, 0x02, 'd',  'b',    // daemons [(9, "db")]
      0x01, 0x1E, 0x00,               // delay 30 s
      0x9A, 0x99, 0x19, 0x3E,         // 0.15f
      0x02, 0x06, 0x07, 0x01, 0x03,   // warnings [6 (7, 1), 3]
  };
  // The same bytes are checked for encoding and for decoding, which pins the layout in both
  // directions.
  EXPECT_EQ(blast_radius_record(sample()), want);
  const auto decoded = decode_blast_radius(want);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(*decoded, sample());
}

TEST(BlastRadiusEncoding, EveryWarningKindCarriesItsIds) {
  // The expected id count for each kind, in tag order. Kind 6 takes two ids, which is why the
  // sample's EvictionBypassesCooldown warning is written as 6 (7, 1).
  const uint8_t want_ids[BlastWarning::kKindCount] = {0, 0, 0, 0, 0, 1, 2, 1, 2, 1, 1, 1, 2, 1, 2, 1};
  BlastRadius r;
  for (uint8_t kind = 0; kind < BlastWarning::kKindCount; ++kind) {
    const auto k = static_cast<WK>(kind);
    EXPECT_EQ(BlastWarning::id_count(k), want_ids[kind]) << int(kind);
    BlastWarning w{k};
    if (want_ids[kind] >= 1) w.first = 1000 + kind;
    // The all-ones second id needs the longest varint, ten bytes, so each kind's ids are
    // round-tripped at their widest.
    if (want_ids[kind] >= 2) w.second = std::numeric_limits<uint64_t>::max();
    r.warnings.push_back(w);
  }
  const Bytes bytes = blast_radius_record(r);
  const auto decoded = decode_blast_radius(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(*decoded, r);
}

TEST(BlastRadiusHash, ChangesWithEveryFieldAndTheWarningOrder) {
  // Encoding the same radius twice must give the same hash; otherwise the inequalities below would
  // pass for any input.
  const BlastRadiusHash base = encode_blast_radius(sample());
  EXPECT_EQ(encode_blast_radius(sample()), base);
  const std::vector<std::pair<const char*, std::function<void(BlastRadius&)>>> changes = {
      {"node", [](BlastRadius& r) { r.nodes[1] = 301; }},
      {"node order", [](BlastRadius& r) { std::swap(r.nodes[0], r.nodes[1]); }},
      {"chains", [](BlastRadius& r) { r.chains.clear(); }},
      {"daemon id", [](BlastRadius& r) { r.daemons[0].id = 10; }},
      {"daemon name", [](BlastRadius& r) { r.daemons[0].name = "dc"; }},
      {"delay absent", [](BlastRadius& r) { r.delay.reset(); }},
      {"delay nanos", [](BlastRadius& r) { r.delay = Duration(30, 1); }},
      {"stability", [](BlastRadius& r) { r.stability_delta = 0.1f; }},
      {"warning id", [](BlastRadius& r) { r.warnings[0].second = 2; }},
      {"warning kind", [](BlastRadius& r) { r.warnings[1].kind = WK::NodeScopedFlush; }},
      {"warning order", [](BlastRadius& r) { std::swap(r.warnings[0], r.warnings[1]); }},
      {"extra warning", [](BlastRadius& r) { r.warnings.push_back(BlastWarning{WK::FreezeBlocksOperators}); }},
  };
  // Each change is applied to a fresh sample, so exactly one difference separates it from base.
  // The order changes show that lists are hashed in sequence, not as sets.
  for (const auto& [what, change] : changes) {
    BlastRadius r = sample();
    change(r);
    EXPECT_NE(encode_blast_radius(r), base) << what;
  }
}

TEST(BlastRadiusDecoding, RefusesMalformedRadii) {
  using K = CommandRecordError::Kind;
  struct Case {
    const char* what;
    Bytes bytes;
    K kind;
    const char* text;
  };
  // Offsets count from the start of the record. Eight zero bytes read through the delta and stop
  // at the warning count, while ten leave one byte over. Counts are checked against the bytes left
  // before any element is read: five nodes need at least five bytes, but only one is left.
  const Case cases[] = {
      {"empty", {}, K::Record, "record truncated at offset 0: 1 more bytes needed"},
      {"eight bytes", Bytes(8, 0), K::Record, "record truncated at offset 8: 1 more bytes needed"},
      {"trailing", Bytes(10, 0), K::Record, "1 trailing bytes after the record at offset 9"},
      {"node count past the end", {0x05, 0x01}, K::Record, "length 5 at offset 0 runs past the end (1 bytes left)"},
      // A daemon takes at least two bytes: three of them cannot fit in five.
      {"daemon count past the end", {0x00, 0x00, 0x03, 0, 0, 0, 0, 0}, K::Record,
       "length 3 at offset 2 runs past the end (5 bytes left)"},
      {"delay option 2", {0x00, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0}, K::Record,
       "invalid tag 2 at offset 3 (expected 0 or 1)"},
      {"warning kind 16", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x01, 0x10}, K::UnknownVariant,
       "unknown blast warning kind 16 at offset 9"},
      {"warning without its id", {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x01, 0x05}, K::Record,
       "record truncated at offset 10: 1 more bytes needed"},
      {"delay nanoseconds", {0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0, 0, 0, 0, 0},
       K::NanosOutOfRange, "duration nanoseconds 1000000000 at offset 5 are not below 1000000000"},
  };
  // Kind 16 equals kKindCount, the first unknown kind. Kind 5 takes one id, so that record ends
  // one byte short. In the last case the delay seconds are 0 at offset 4 and the nanoseconds,
  // exactly one second, start at offset 5.
  for (const Case& c : cases) {
    const auto r = decode_blast_radius(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(fmt::format("{}", r.error()), c.text) << c.what;
  }
}

TEST(BlastRadiusDecoding, DeltaKeepsItsBitsEvenWhenNotANumber) {
  // The delta occupies offsets 4 to 7 in little-endian order, so these writes make its bits
  // 0x7FC00001: an all-ones exponent with the quiet bit set and a payload of 1.
  Bytes bytes(9, 0);
  bytes[4] = 0x01;
  bytes[7] = 0x7F;
  bytes[6] = 0xC0;  // a quiet NaN with a payload
  const auto r = decode_blast_radius(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r->stability_delta));
  // Re-encoding must reproduce the exact bytes, so the delta round-trips by its bits and the NaN
  // payload survives.
  EXPECT_EQ(blast_radius_record(*r), bytes);
}

}  // namespace
}  // namespace qel::grivix
