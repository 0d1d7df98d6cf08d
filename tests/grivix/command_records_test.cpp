/*
 * Pins the wire form of admin events and ICE actions and the bytes operators sign over them. An
 * admin event is a tag byte from 0 to 15 followed by minimal varints, option bytes and
 * length-prefixed UTF-8 text. Tags 9 and up are the ICE verbs, and an IceAction uses its own tags
 * 0 to 6 with the same field bytes. Signing bytes put a label, a zero byte and the issue time as
 * eight little-endian bytes before the encoding, plus the 32-byte hash for ICE proposals.
 */
#include "src/adapter/qel/grivix/admin_event.hpp"
#include "src/adapter/qel/grivix/ice.hpp"

#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using wire::Duration;
using RK = wire::RecordError::Kind;

// The largest id, whose varint takes ten bytes ending in 0x01.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

AdminEvent admin(AdminEvent::Body body) { return AdminEvent{std::move(body)}; }
IceAction ice(IceAction::Body body) { return IceAction{std::move(body)}; }

// One value of every admin variant, in tag order, with fields that take more than one byte.
std::vector<AdminEvent> every_admin_event() {
  // The vector index equals the tag, which the round-trip and signing tests rely on. DropReplicas
  // holds ids of one, two and ten varint bytes, and the daemon name has a non-ASCII letter, so
  // text is checked as UTF-8 bytes.
  return {
      admin(AdminEvent::EnterMaintenance{kMaxU64, Duration(90, 500'000'000)}),
      admin(AdminEvent::ExitMaintenance{128}),
      admin(AdminEvent::Drain{3, Duration::max()}),
      admin(AdminEvent::Cordon{4}),
      admin(AdminEvent::Uncordon{5}),
      admin(AdminEvent::RestartAllDaemons{6}),
      admin(AdminEvent::ClearAvoidList{7}),
      admin(AdminEvent::DropReplicas{8, {1, 300, kMaxU64}}),
      admin(AdminEvent::InvalidatePlacement{9}),
      admin(AdminEvent::FreezeCluster{Duration::from_secs(1800)}),
      admin(AdminEvent::ThawCluster{}),
      admin(AdminEvent::FlushAvoidLists{AvoidScope{AvoidScope::Peer{0xABCDEF}}}),
      admin(AdminEvent::ForceEvictReplica{10, 11}),
      admin(AdminEvent::ForceRestartDaemon{DaemonRef{12, "ledger-λ"}}),
      admin(AdminEvent::ForceCutover{13, 14}),
      admin(AdminEvent::KillMigration{15}),
  };
}

TEST(AdminEventEncoding, FixedVectors) {
  struct Case {
    const char* what;
    AdminEvent event;
    Bytes bytes;
  };
  // Worked varints: 300 is 0xAC 0x02 (the low seven bits 0x2C with the continue bit, then 2), 128
  // is 0x80 0x01 and 200 is 0xC8 0x01. Avoid scopes take a sub-tag: node 0, peer 1, global 2.
  // EnterMaintenance has an option byte before its drain window, but Drain's duration is mandatory
  // and has none. A duration is whole seconds, then nanoseconds, so 30 s is 0x1E 0x00.
  const Case cases[] = {
      {"thaw", admin(AdminEvent::ThawCluster{}), {0x0A}},
      {"global flush", admin(AdminEvent::FlushAvoidLists{AvoidScope{AvoidScope::Global{}}}), {0x0B, 0x02}},
      {"node flush", admin(AdminEvent::FlushAvoidLists{AvoidScope{AvoidScope::Node{300}}}), {0x0B, 0x00, 0xAC, 0x02}},
      {"peer flush", admin(AdminEvent::FlushAvoidLists{AvoidScope{AvoidScope::Peer{1}}}), {0x0B, 0x01, 0x01}},
      {"enter without drain_for", admin(AdminEvent::EnterMaintenance{5, std::nullopt}), {0x00, 0x05, 0x00}},
      {"enter with drain_for",
       admin(AdminEvent::EnterMaintenance{5, Duration(90, 500'000'000)}),
       {0x00, 0x05, 0x01, 0x5A, 0x80, 0xCA, 0xB5, 0xEE, 0x01}},
      {"drain has no option byte", admin(AdminEvent::Drain{7, Duration::from_secs(30)}), {0x02, 0x07, 0x1E, 0x00}},
      {"empty drop", admin(AdminEvent::DropReplicas{1, {}}), {0x07, 0x01, 0x00}},
      {"drop two", admin(AdminEvent::DropReplicas{1, {2, 128}}), {0x07, 0x01, 0x02, 0x02, 0x80, 0x01}},
      {"node 127", admin(AdminEvent::Cordon{127}), {0x03, 0x7F}},
      {"node 128", admin(AdminEvent::Cordon{128}), {0x03, 0x80, 0x01}},
      {"node 2^64-1",
       admin(AdminEvent::Uncordon{kMaxU64}),
       {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"freeze", admin(AdminEvent::FreezeCluster{Duration::from_secs(300)}), {0x09, 0xAC, 0x02, 0x00}},
      {"evict", admin(AdminEvent::ForceEvictReplica{1, 2}), {0x0C, 0x01, 0x02}},
      {"restart", admin(AdminEvent::ForceRestartDaemon{DaemonRef{9, "db"}}), {0x0D, 0x09, 0x02, 'd', 'b'}},
      {"cutover", admin(AdminEvent::ForceCutover{3, 4}), {0x0E, 0x03, 0x04}},
      {"kill", admin(AdminEvent::KillMigration{200}), {0x0F, 0xC8, 0x01}},
  };
  // Every case is checked both ways, so the table pins the decoder as well as the encoder.
  for (const Case& c : cases) {
    EXPECT_EQ(encode_admin_event(c.event), c.bytes) << c.what;
    const auto decoded = decode_admin_event(c.bytes);
    ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.event) << c.what;
  }
}

TEST(AdminEventEncoding, EveryVariantRoundTripsUnderItsTag) {
  const auto events = every_admin_event();
  // Fails if a tag has no entry in every_admin_event, so a new variant cannot go untested here.
  ASSERT_EQ(events.size(), AdminEvent::kTagCount);
  for (std::size_t tag = 0; tag < events.size(); ++tag) {
    const Bytes bytes = encode_admin_event(events[tag]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], tag);
    EXPECT_EQ(events[tag].tag(), tag);
    // Tags 9 through 15 are the verbs that also exist as ICE actions.
    EXPECT_EQ(events[tag].is_ice(), tag >= 9);
    const auto decoded = decode_admin_event(bytes);
    ASSERT_TRUE(decoded.ok()) << tag << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, events[tag]) << tag;
  }
}

TEST(IceActionEncoding, OwnTagThenTheAdminFields) {
  // Indexed by ICE tag 0 to 6. The values sit at varint boundaries and one daemon name is empty,
  // to show the field bytes are shared unchanged.
  const IceAction actions[] = {
      ice(IceAction::FreezeCluster{Duration(1800, 1)}),
      ice(IceAction::ThawCluster{}),
      ice(IceAction::FlushAvoidLists{AvoidScope{AvoidScope::Node{kMaxU64}}}),
      ice(IceAction::ForceEvictReplica{128, 127}),
      ice(IceAction::ForceRestartDaemon{DaemonRef{kMaxU64, ""}}),
      ice(IceAction::ForceCutover{1, 2}),
      ice(IceAction::KillMigration{77}),
  };
  for (std::size_t tag = 0; tag < std::size(actions); ++tag) {
    const IceAction& action = actions[tag];
    EXPECT_EQ(action.tag(), tag);
    const AdminEvent committed = action.to_admin_event();
    // The admin tag is the ICE tag plus 9, so ICE FreezeCluster at 0 commits as admin tag 9.
    EXPECT_EQ(committed.tag(), tag + 9);
    const Bytes bytes = encode_ice_action(action);
    const Bytes admin_bytes = encode_admin_event(committed);
    ASSERT_EQ(bytes.size(), admin_bytes.size());
    EXPECT_EQ(bytes[0], tag);
    // Only the first byte differs; every field byte after it must match the committed admin
    // event's encoding.
    EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), admin_bytes.begin() + 1)) << tag;
    const auto decoded = decode_ice_action(bytes);
    ASSERT_TRUE(decoded.ok()) << tag << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, action);
  }
  EXPECT_EQ(encode_ice_action(ice(IceAction::ThawCluster{})), Bytes{0x01});
  EXPECT_EQ(encode_ice_action(ice(IceAction::FlushAvoidLists{AvoidScope{AvoidScope::Global{}}})), (Bytes{0x02, 0x02}));
}

// One expected decoding failure with its exact formatted message; record_kind is left default
// where kind is not Record.
struct Refusal {
  const char* what;
  Bytes bytes;
  CommandRecordError::Kind kind;
  RK record_kind;  // Record only
  std::string text;
};

// Requires each case's bytes to fail. The decoder comes in as a callable, so admin and ICE
// refusals share these checks.
template <typename Decode>
void expect_refusals(const std::vector<Refusal>& cases, Decode decode) {
  for (const Refusal& c : cases) {
    const auto r = decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    const CommandRecordError& error = r.error();
    EXPECT_EQ(error.kind, c.kind) << c.what;
    if (c.kind == CommandRecordError::Kind::Record) {
      EXPECT_EQ(error.record.kind, c.record_kind) << c.what;
    }
    EXPECT_EQ(fmt::format("{}", error), c.text) << c.what;
  }
}

TEST(AdminEventDecoding, RefusesWhatIsNotExactlyOneCommand) {
  using K = CommandRecordError::Kind;
  // Worked cases: 0x80 0x00 writes zero in two bytes and is non-minimal. Ten bytes ending in 0x02
  // set a bit past bit 63. 0x80 0x80 0x80 0x80 0x10 is 2^32, one past the 32-bit nanosecond field.
  // The whole-second case fits 32 bits but is not below one second. A drop count of 5 with one
  // byte left fails before any id is read.
  const std::vector<Refusal> cases = {
      {"empty", {}, K::Record, RK::Truncated, "record truncated at offset 0: 1 more bytes needed"},
      {"tag 16", {0x10}, K::UnknownVariant, {}, "unknown admin event tag 16 at offset 0"},
      {"tag 0xFF", {0xFF, 0x01}, K::UnknownVariant, {}, "unknown admin event tag 255 at offset 0"},
      {"trailing byte", {0x0A, 0x00}, K::Record, RK::TrailingBytes, "1 trailing bytes after the record at offset 1"},
      {"truncated node", {0x03, 0x80}, K::Record, RK::Truncated, "record truncated at offset 1: 1 more bytes needed"},
      {"missing node", {0x03}, K::Record, RK::Truncated, "record truncated at offset 1: 1 more bytes needed"},
      {"varint past 64 bits",
       {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       K::Record,
       RK::VarintOverlong,
       "varint at offset 1 is longer than 64 bits"},
      {"non-minimal node", {0x03, 0x80, 0x00}, K::Record, RK::VarintNonMinimal,
       "varint at offset 1 is not minimally encoded"},
      {"option byte 2", {0x00, 0x01, 0x02}, K::Record, RK::InvalidTag, "invalid tag 2 at offset 2 (expected 0 or 1)"},
      {"nanoseconds of a whole second",
       {0x09, 0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03},
       K::NanosOutOfRange,
       {},
       "duration nanoseconds 1000000000 at offset 2 are not below 1000000000"},
      {"nanoseconds past u32", {0x09, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}, K::Record, RK::VarintTooLarge,
       "varint at offset 2 does not fit in 32 bits"},
      {"chain count past the end", {0x07, 0x01, 0x05, 0x01}, K::Record, RK::LengthPastEnd,
       "length 5 at offset 2 runs past the end (1 bytes left)"},
      {"scope 3", {0x0B, 0x03}, K::UnknownVariant, {}, "unknown avoid scope 3 at offset 1"},
      {"name not UTF-8", {0x0D, 0x01, 0x02, 0xFF, 0xFE}, K::Record, RK::InvalidUtf8,
       "text at offset 2 is not valid UTF-8"},
      {"name past the end", {0x0D, 0x01, 0x03, 'a'}, K::Record, RK::LengthPastEnd,
       "length 3 at offset 2 runs past the end (1 bytes left)"},
  };
  expect_refusals(cases, [](std::span<const uint8_t> b) { return decode_admin_event(b); });
}

TEST(IceActionDecoding, RefusesUnknownTagsAndAdminOnlyVerbs) {
  using K = CommandRecordError::Kind;
  // ICE tags stop at 6, so tag 7 and the admin thaw tag 10 are unknown here. A freeze with 5
  // seconds ends before its nanoseconds byte at offset 2.
  const std::vector<Refusal> cases = {
      {"tag 7", {0x07, 0x01}, K::UnknownVariant, {}, "unknown ICE action tag 7 at offset 0"},
      {"admin thaw tag", {0x0A}, K::UnknownVariant, {}, "unknown ICE action tag 10 at offset 0"},
      {"trailing byte", {0x01, 0x00}, K::Record, RK::TrailingBytes, "1 trailing bytes after the record at offset 1"},
      {"truncated ttl", {0x00, 0x05}, K::Record, RK::Truncated, "record truncated at offset 2: 1 more bytes needed"},
  };
  expect_refusals(cases, [](std::span<const uint8_t> b) { return decode_ice_action(b); });
}

TEST(AdminSigningBytes, LabelZeroTimeThenEncoding) {
  const AdminEvent thaw = admin(AdminEvent::ThawCluster{});
  // At time zero the signing bytes are the 19-byte label, a zero byte, eight zero time bytes and
  // the one-byte thaw encoding: 29 in all.
  const Bytes at_zero = admin_event_signing_bytes(thaw, 0);
  Bytes want(wire::labels::kGrivixAdmin.begin(), wire::labels::kGrivixAdmin.end());
  ASSERT_EQ(want.size(), 19u);
  want.insert(want.end(), 9, 0x00);  // the zero byte, then issued_at_ms 0
  want.push_back(0x0A);
  EXPECT_EQ(at_zero, want);

  // For each variant the label fills bytes 0 to 18, the zero sits at 19, the time fills 20 to 27
  // with its low byte 0x08 first, and the encoding starts at 28.
  for (const AdminEvent& event : every_admin_event()) {
    const Bytes encoding = encode_admin_event(event);
    const Bytes bytes = admin_event_signing_bytes(event, 0x0102030405060708);
    ASSERT_EQ(bytes.size(), 28 + encoding.size());
    EXPECT_EQ(bytes[19], 0);
    EXPECT_EQ(wire::load_le<uint64_t>(bytes.data() + 20), 0x0102030405060708u);
    EXPECT_EQ(bytes[20], 0x08);
    EXPECT_TRUE(std::equal(encoding.begin(), encoding.end(), bytes.begin() + 28));
  }
}

TEST(IceSigningBytes, LabelZeroTimeHashThenActionEncoding) {
  // Every hash byte is distinct, so a misplaced or reversed copy would show.
  BlastRadiusHash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  const IceAction action = ice(IceAction::ForceCutover{300, 2});
  const Bytes bytes = ice_proposal_signing_bytes(action, 1'767'225'600'000, hash);
  const Bytes encoding = encode_ice_action(action);
  // 17 label bytes, a zero byte, eight time bytes and 32 hash bytes put the action encoding at
  // offset 58; the one-byte thaw makes 59.
  ASSERT_EQ(bytes.size(), 58 + encoding.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 17),
            Bytes(wire::labels::kGrivixIce.begin(), wire::labels::kGrivixIce.end()));
  EXPECT_EQ(bytes[17], 0);
  EXPECT_EQ(wire::load_le<uint64_t>(bytes.data() + 18), 1'767'225'600'000u);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), bytes.begin() + 26));
  EXPECT_EQ(Bytes(bytes.begin() + 58, bytes.end()), encoding);
  EXPECT_EQ(ice_proposal_signing_bytes(ice(IceAction::ThawCluster{}), 0, {}).size(), 59u);
  // The two labels keep admin and ICE signatures apart.
  EXPECT_NE(wire::labels::kGrivixAdmin.substr(0, 17), wire::labels::kGrivixIce);
}

TEST(CommandSignatures, VerifyOverTheSigningBytesAndFailAfterAnyChange) {
  // Signs with a fixed test key and verifies against that entity's public key bytes.
  const auto op = identity::EntityKeypair::from_signing_key(testing::key_of(0x42));
  const auto& pub = op.entity_id().bytes();
  BlastRadiusHash hash{};
  hash.fill(0x5A);
  const Bytes messages[] = {
      admin_event_signing_bytes(admin(AdminEvent::DropReplicas{op.node_id(), {1, 2}}), 1234),
      ice_proposal_signing_bytes(ice(IceAction::FreezeCluster{Duration::from_secs(60)}), 1234, hash),
  };
  for (const Bytes& message : messages) {
    const auto signature = op.sign(message);
    EXPECT_TRUE(wire::ed25519_verify(pub, message, signature));
    // Flipping the low bit of each byte in turn shows that every byte, label and time included, is
    // covered by the signature.
    for (std::size_t i = 0; i < message.size(); ++i) {
      Bytes changed = message;
      changed[i] ^= 0x01;
      EXPECT_FALSE(wire::ed25519_verify(pub, changed, signature)) << "byte " << i;
    }
  }
  // The same command issued a millisecond later needs a new signature.
  const AdminEvent cordon = admin(AdminEvent::Cordon{1});
  const auto signature = op.sign(admin_event_signing_bytes(cordon, 1000));
  EXPECT_FALSE(wire::ed25519_verify(pub, admin_event_signing_bytes(cordon, 1001), signature));
}

TEST(IceProposal, AllZeroHashIsTheSimulationSentinel) {
  // A default proposal's hash is all zeros, which stands for no simulation. Any single nonzero
  // byte, even the last, clears the flag.
  IceActionProposal proposal;
  EXPECT_TRUE(proposal.simulation_missing());
  proposal.blast_radius_hash[31] = 1;
  EXPECT_FALSE(proposal.simulation_missing());
}

TEST(IceSurface, StampsEachVerbWithTheWallClockInMilliseconds) {
  // The wall time is 123,999 microseconds past a whole second, so the millisecond stamp truncates
  // to 123 instead of rounding to 124.
  ManualClock clock(MonoTime(std::chrono::seconds(5)),
                    WallTime(std::chrono::seconds(1'767'225'600) + std::chrono::microseconds(123'999)));
  const IceSurface surface(clock);
  const IceRequest requests[] = {
      surface.freeze_cluster(Duration::from_secs(5)),
      surface.thaw_cluster(),
      surface.flush_avoid_lists(AvoidScope{AvoidScope::Global{}}),
      surface.force_evict_replica(1, 2),
      surface.force_restart_daemon(DaemonRef{3, "d"}),
      surface.force_cutover(4, 5),
      surface.kill_migration(6),
  };
  for (std::size_t tag = 0; tag < std::size(requests); ++tag) {
    EXPECT_EQ(requests[tag].action.tag(), tag);
    EXPECT_EQ(requests[tag].issued_at_ms, 1'767'225'600'123u);
  }
  EXPECT_EQ(requests[3].action, ice(IceAction::ForceEvictReplica{1, 2}));

  // A wall time before the epoch is stamped as 0 instead of wrapping the unsigned field.
  clock.set_wall(WallTime(std::chrono::seconds(-10)));
  EXPECT_EQ(surface.thaw_cluster().issued_at_ms, 0u);
}

}  // namespace
}  // namespace qel::grivix
