// Interests on the wire: the builders fill a message that opens back to the same interest; the
// opener refuses every non-canonical constraints encoding and every field altered after building,
// with the codes and counter effects callers map to their own outcomes.
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using Code = ConstraintsError::Code;

// The constraints are already in canonical ascending key order ("a" before "ab"), so their
// encoding round-trips unchanged.
SensingInterest interest() {
  return SensingInterest{
      .name = "temp",
      .constraints = {{{"a", "1"}, {"ab", "2"}}},
      .duration_a = Duration::from_secs(2),
      .target = SensingTarget::for_node(0x42),
      .count = CountPolicy::bounded(4),
      .owner_root = Key32{9},
  };
}

// Constraints bytes from (key, value) pairs written as given, in the canonical layout.
Bytes raw_constraints(std::vector<std::pair<std::string, std::string>> pairs) {
  // Layout: a u32 LE entry count, then for each entry a u32 LE key length, the key bytes, a u32 LE
  // value length and the value bytes. For example, {"a","1"} takes 4+4+1+4+1 = 14 bytes.
  Bytes out;
  wire::append_le<uint32_t>(out, static_cast<uint32_t>(pairs.size()));
  // Pairs are written in the order given, without sorting or dedup, so out-of-order and duplicate
  // keys can be produced on purpose.
  for (const auto& [k, v] : pairs) {
    wire::append_le<uint32_t>(out, static_cast<uint32_t>(k.size()));
    out.insert(out.end(), k.begin(), k.end());
    wire::append_le<uint32_t>(out, static_cast<uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// A kind-1 message over `interest` whose constraints bytes are replaced by `bytes`, with the
// commitment and key recomputed so that only the constraints decoding can refuse it.
SensingMessage with_constraints(Bytes bytes) {
  SensingMessage m = interest_message(interest(), 0x42, Duration::from_secs(1), Duration::from_secs(30));
  m.constraints_bytes = std::move(bytes);
  // Recomputing the commitment over the replaced bytes stops the commitment check from refusing
  // before the constraints decoder runs.
  m.constraints_commitment = constraints_commitment(m.constraints_bytes);
  return m;
}

TEST(InterestMessage, TheBuilderFillsEveryFieldAndTheOpenerRebuildsTheInterest) {
  const SensingInterest i = interest();
  const SensingMessage m = interest_message(i, 0x42, Duration::from_secs(1), Duration::from_secs(30));
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.node, 0x42u);
  // The message carries the canonical constraints bytes, and its commitment is derived under the
  // constraints label over those same bytes.
  EXPECT_EQ(m.constraints_bytes, i.constraints.encode());
  EXPECT_EQ(m.constraints_commitment,
            wire::blake3_derive_key(wire::labels::kSensingConstraints, i.constraints.encode()));
  EXPECT_EQ(m.interest_key, sensing_interest_key(i));
  EXPECT_EQ(m.duration_d, Duration::from_secs(30));

  SensingStats stats;
  // The message goes through encode and decode before opening, so the opened interest survives the
  // wire codec as well.
  const auto opened = open_interest_message(*SensingMessage::decode(*m.encode()), stats);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, i);
  // A successful open leaves both rejection counters at zero.
  EXPECT_EQ(stats.constraints_rejected.load(), 0u);
  EXPECT_EQ(stats.binding_rejected.load(), 0u);
}

TEST(InterestMessage, OpenerCodesAndCounters) {
  struct Case {
    const char* what;
    SensingMessage message;
    std::optional<Code> code;  // none: accepted
    uint64_t constraints_rejected;
    uint64_t binding_rejected;
    // Only the TooLong case reports a non-zero length: the size it refused.
    size_t length = 0;
  };
  // Zero durations are enough here, since none of the cases depends on them.
  const SensingMessage good = interest_message(interest(), 0x42, {}, {});
  // Each altered message starts from good and changes one field, keeping the commitment and
  // interest key as built. The opener therefore sees a field that changed after building.
  auto altered = [&](std::function<void(SensingMessage&)> f) {
    SensingMessage m = good;
    f(m);
    return m;
  };
  // 1024 bytes exactly: one entry whose key and value take the rest.
  Bytes max = raw_constraints({{"k", std::string(1024 - 4 - 4 - 1 - 4, 'v')}});
  ASSERT_EQ(max.size(), 1024u);
  SensingInterest big = interest();
  big.constraints = {{{"k", std::string(1024 - 4 - 4 - 1 - 4, 'v')}}};
  // The interest's own encoder produces the same 1024 bytes, so the builder path also reaches the
  // limit exactly.
  ASSERT_EQ(big.constraints.encode(), max);
  // One extra value byte makes 1025, one over the limit.
  Bytes over = raw_constraints({{"k", std::string(1024 - 4 - 4 - 1 - 4 + 1, 'v')}});
  Bytes empty_plus_one = Bytes(4, 0);
  // Four zero bytes decode as an empty map, so the byte after them is trailing.
  empty_plus_one.push_back(0);
  Bytes short_value = raw_constraints({{"a", "xyz"}});
  // The value declares 3 bytes but only 2 remain, so decoding runs past the end.
  short_value.pop_back();
  SensingMessage kind2;
  // Only the kind is set; the opener refuses on the kind before looking at any other field.
  kind2.kind = 2;

  // Decoding faults bump constraints_rejected only. A changed value with the old commitment bumps
  // both counters. A field changed after building bumps binding_rejected with KeyMismatch. Nodes
  // {0x42} is not Node 0x42, and clamp(4) is not bounded(4). Kind 2 bumps neither counter. The
  // last case shows hand-written canonical bytes are accepted.
  const std::vector<Case> cases = {
      {"exactly 1024 bytes", interest_message(big, 0x42, {}, {}), std::nullopt, 0, 0},
      {"1025 bytes", with_constraints(over), Code::TooLong, 1, 0, 1025},
      {"three bytes", with_constraints(Bytes(3, 0)), Code::Truncated, 1, 0},
      {"value past the end", with_constraints(short_value), Code::Truncated, 1, 0},
      {"empty map and a byte", with_constraints(empty_plus_one), Code::TrailingBytes, 1, 0},
      {"b then a", with_constraints(raw_constraints({{"b", "1"}, {"a", "1"}})), Code::OutOfOrder, 1, 0},
      {"a then a", with_constraints(raw_constraints({{"a", "1"}, {"a", "2"}})), Code::DuplicateKey, 1, 0},
      {"key FF FE", with_constraints(raw_constraints({{"\xFF\xFE", "1"}})), Code::InvalidUtf8, 1, 0},
      {"value altered, commitment kept", altered([](SensingMessage& m) { m.constraints_bytes.back() = '9'; }),
       Code::CommitmentMismatch, 1, 1},
      {"owner root altered", altered([](SensingMessage& m) { m.owner_root[0] ^= 1; }), Code::KeyMismatch, 0, 1},
      {"duration_b added", altered([](SensingMessage& m) { m.duration_b = Duration::zero(); }), Code::KeyMismatch, 0, 1},
      {"target altered", altered([](SensingMessage& m) { m.target = SensingTarget::for_nodes({0x42}); }),
       Code::KeyMismatch, 0, 1},
      {"count altered", altered([](SensingMessage& m) { m.count = CountPolicy::clamp(4); }), Code::KeyMismatch, 0, 1},
      {"kind 2", kind2, Code::NotAnInterest, 0, 0},
      {"a then ab (the interest's own)", with_constraints(raw_constraints({{"a", "1"}, {"ab", "2"}})), std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    // Fresh stats for each case, so the expected counts are per case rather than cumulative.
    SensingStats stats;
    SensingMessage m = c.message;
    const auto r = open_interest_message(m, stats);
    if (c.code) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, *c.code) << c.what << ": " << r.error().text();
      EXPECT_EQ(r.error().length, c.length) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    }
    EXPECT_EQ(stats.constraints_rejected.load(), c.constraints_rejected) << c.what;
    EXPECT_EQ(stats.binding_rejected.load(), c.binding_rejected) << c.what;
  }
}

// An interest with no constraints encodes as a zero count, and the opener accepts that as an empty
// map.
TEST(InterestMessage, FourZeroBytesAreAnEmptyMap) {
  SensingInterest i = interest();
  i.constraints = {};
  SensingStats stats;
  const auto r = open_interest_message(interest_message(i, 1, {}, {}), stats);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->constraints.entries.empty());
}

TEST(ScopedInterest, OnlyKindsThreeAndFourAndKindFourOnlyForItsAddressee) {
  const OwnerCertBytes cert{7};
  SensingStats stats;

  // The org builder's message is treated as scoped and addressed to 0x42. The scope check carries
  // duration_d (9 s) through from the last duration argument.
  const SensingMessage scoped = org_interest_message(interest(), 0x42, Duration::from_secs(1), Duration::from_secs(9), cert);
  const auto ok = check_sensing_scope(scoped, stats);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->scoped);
  EXPECT_EQ(ok->node, 0x42u);
  EXPECT_EQ(ok->duration_d, Duration::from_secs(9));
  EXPECT_EQ(ok->interest, interest());
  // owner_cert points into the checked message itself, so the result must not outlive `scoped`.
  EXPECT_EQ(ok->owner_cert, &scoped.owner_cert);

  SensingMessage relayed = scoped;
  relayed.kind = 3;
  // Kind 3 passes the scope check but is reported as unscoped.
  const auto kind3 = check_sensing_scope(relayed, stats);
  ASSERT_TRUE(kind3);
  EXPECT_FALSE(kind3->scoped);

  // Nodes [0x42] is not Node 0x42.
  SensingInterest nodes = interest();
  nodes.target = SensingTarget::for_nodes({0x42});
  // A Nodes list naming only 0x42 is still refused: the addressee must be targeted as a single
  // Node.
  EXPECT_EQ(check_sensing_scope(org_interest_message(nodes, 0x42, {}, {}, cert), stats).error().code,
            Code::TargetNotAddressee);
  // The message is addressed to 0x43, but the interest targets Node 0x42.
  EXPECT_EQ(check_sensing_scope(org_interest_message(interest(), 0x43, {}, {}, cert), stats).error().code,
            Code::TargetNotAddressee);

  // Kinds 0 and 1 are refused as not scoped.
  for (uint8_t kind : {0, 1}) {
    SensingMessage m = scoped;
    m.kind = kind;
    EXPECT_EQ(check_sensing_scope(m, stats).error().code, Code::NotScoped);
  }
  SensingMessage broken = scoped;
  broken.constraints_bytes = Bytes(3, 0);
  // Constraints decoding faults surface through the scope check with the same codes as the opener.
  EXPECT_EQ(check_sensing_scope(broken, stats).error().code, Code::Truncated);
}

TEST(RegistrationInterestMessage, OnlyPresentUnscopedRegistrationsAreResent) {
  InterestRegistration r{.present = true, .node = 5, .duration_c = Duration::from_secs(1), .interest = interest()};
  const auto m = registration_interest_message(r);
  ASSERT_TRUE(m);
  // The resent message equals interest_message with the registration's node and duration_c, and a
  // zero fourth duration.
  EXPECT_EQ(*m, interest_message(interest(), 5, Duration::from_secs(1), {}));
  r.org_scoped = true;
  // An org-scoped registration is not resent, and neither is an absent one.
  EXPECT_FALSE(registration_interest_message(r));
  r.org_scoped = false;
  r.present = false;
  EXPECT_FALSE(registration_interest_message(r));
}

}  // namespace
}  // namespace qel::sensing
