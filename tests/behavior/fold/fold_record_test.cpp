// Fold records as the three folds receive them: the checks every kind shares (a table of
// refusals, each leaving the store untouched but for a counted generation 0), the capability
// fold's outcomes in the node's capability index, the resource claim rules, the island rules and
// the bounds on what one publisher may store.
#include "src/adapter/qel/behavior/fold/capability_fold.hpp"
#include "src/adapter/qel/behavior/fold/fold_stores.hpp"
#include "src/adapter/qel/behavior/fold/island_fold.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qel::fold {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using identity::EntityKeypair;
using Bytes = std::vector<uint8_t>;

struct Publisher {
  EntityKeypair key;
  uint64_t id;
  explicit Publisher(uint8_t fill)
      : key(EntityKeypair::from_signing_key(testing::key_of(fill))), id(identity::derive_node_id(key.entity_id())) {}

  FoldRecordHeader header(uint16_t kind, uint64_t generation, std::optional<uint32_t> ttl = std::nullopt) const {
    return FoldRecordHeader{kind, 0x77, id, generation, 1'700'000'000'000'000, ttl, 0};
  }
  template <typename Body>
  Bytes sign(const FoldRecordHeader& h, const Body& body) const {
    return encode_signed_fold_record(h, body, key);
  }
  Bytes resource(uint64_t generation, ResourceClaim claim, uint64_t key_id = 5) const {
    return sign(header(kResourceFoldKind, generation), ResourceFoldBody{key_id, claim});
  }
};

// Appends a byte string (varint length, then the bytes).
void put_signature(Bytes& out, std::span<const uint8_t> signature) { wire::RecordWriter(out).put_bytes(signature); }

struct Folds : ::testing::Test {
  const Publisher A{0x21};
  const Publisher B{0x22};
  ManualClock clock{MonoTime{} + 1h, WallTime{} + std::chrono::seconds(1'700'000'000)};
  FoldStores stores;
  std::shared_ptr<behavior::CapabilityIndex> index = std::make_shared<behavior::CapabilityIndex>(clock);
  ResourceFold resource{stores.resource, clock};
  IslandFold island{stores.island, clock};
  CapabilityFold capability{index};

  uint64_t wall_us() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(clock.wall().time_since_epoch()).count());
  }
};

TEST_F(Folds, EveryKindRefusesTheSameWay) {
  const Bytes good = A.resource(1, ResourceClaim::free());
  const Bytes signing = fold_signing_bytes(A.header(kResourceFoldKind, 1), ResourceFoldBody{5, {}});
  const auto signature = A.key.sign(signing);

  Bytes short_sig = signing;
  put_signature(short_sig, std::span<const uint8_t>(signature).first(63));
  Bytes zero_sig = signing;
  put_signature(zero_sig, std::array<uint8_t, 64>{});
  Bytes tampered = good;
  tampered[1] ^= 0x01;  // the context: still a valid varint, no longer what was signed
  // The kind with a redundant continuation byte, signed as sent: decodes, but its canonical
  // re-encoding is not what was signed.
  Bytes redundant = {0x83, 0x00};
  redundant.insert(redundant.end(), signing.begin() + 1, signing.end());
  put_signature(redundant, A.key.sign(redundant));
  // A record of kind 4 sent to the resource handler (its body decodes as a claim, so the kind
  // check is reached; an island report's body would already fail to decode).
  const Bytes wrong_kind = A.sign(A.header(kIslandFoldKind, 1), ResourceFoldBody{5, {}});

  struct Case {
    const char* what;
    Bytes record;
    const Publisher& sender;
    FoldError error;
  };
  const std::vector<Case> cases = {
      {"63-byte signature", short_sig, A, FoldError{.kind = FoldError::Kind::BadSignatureLength, .len = 63}},
      {"zero signature", zero_sig, A, FoldError{.kind = FoldError::Kind::UnsignedRecord}},
      {"tampered", tampered, A, FoldError{.kind = FoldError::Kind::BadSignature}},
      {"redundant kind varint", redundant, A, FoldError{.kind = FoldError::Kind::BadSignature}},
      {"another node's key", good, B, FoldError{.kind = FoldError::Kind::BadSignature}},
      {"wrong kind", wrong_kind, A,
       FoldError{.kind = FoldError::Kind::KindMismatch, .got = kIslandFoldKind, .expected = kResourceFoldKind}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resource.handle(c.record, c.sender.key.entity_id()).error(), c.error);
  }
  EXPECT_EQ(stores.resource.size(), 0u);
  EXPECT_EQ(resource.stats().total, 0u);

  // Truncated records fail in decoding.
  EXPECT_EQ(resource.handle(Bytes(good.begin(), good.end() - 10), A.key.entity_id()).error().kind,
            FoldError::Kind::Decode);
  // Bytes after the signature are ignored.
  Bytes trailing = good;
  trailing.push_back(0xEE);
  EXPECT_EQ(resource.handle(trailing, A.key.entity_id()).value(), FoldOutcome::Inserted);
}

TEST_F(Folds, ARecordPassedOnByAnotherNodeIsAPublisherMismatch) {
  // B signs a record that names A as its publisher: the signature holds, the binding does not.
  FoldRecordHeader h = A.header(kResourceFoldKind, 1);
  const Bytes relayed = encode_signed_fold_record(h, ResourceFoldBody{5, {}}, B.key);
  EXPECT_EQ(resource.handle(relayed, B.key.entity_id()).error(),
            (FoldError{.kind = FoldError::Kind::PublisherMismatch, .claimed = A.id, .derived = B.id}));
}

TEST_F(Folds, GenerationZeroIsRefusedAndCounted) {
  const Bytes zero = A.resource(0, ResourceClaim::free());
  EXPECT_EQ(resource.handle(zero, A.key.entity_id()).error(),
            (FoldError{.kind = FoldError::Kind::InvalidGeneration, .generation = 0, .publisher = A.id}));
  EXPECT_EQ(resource.stats().rejected, 1u);
  EXPECT_EQ(stores.resource.size(), 0u);
  CapabilityFoldBody body;
  EXPECT_EQ(capability.handle(A.sign(A.header(kCapabilityFoldKind, 0), body), A.key.entity_id()).error().kind,
            FoldError::Kind::InvalidGeneration);
  EXPECT_EQ(capability.stats().rejected, 1u);
}

TEST_F(Folds, UnsortedMetadataKeysFailTheSignature) {
  CapabilityFoldBody body;
  body.metadata = {{"a", "1"}, {"b", "2"}};
  const FoldRecordHeader h = A.header(kCapabilityFoldKind, 1);
  const Bytes canonical = fold_signing_bytes(h, body);
  // The same map with its two entries swapped: the last 8 bytes are 1 a 1 1 1 b 1 2.
  Bytes swapped = canonical;
  const std::size_t at = swapped.size() - 8;
  std::rotate(swapped.begin() + static_cast<std::ptrdiff_t>(at), swapped.begin() + static_cast<std::ptrdiff_t>(at + 4),
              swapped.end());
  put_signature(swapped, A.key.sign(swapped));
  EXPECT_EQ(capability.handle(swapped, A.key.entity_id()).error(), FoldError{.kind = FoldError::Kind::BadSignature});
  Bytes signed_canonical = canonical;
  put_signature(signed_canonical, A.key.sign(canonical));
  EXPECT_EQ(capability.handle(signed_canonical, A.key.entity_id()).value(), FoldOutcome::Inserted);
}

TEST_F(Folds, CapabilityFoldsLandInTheIndex) {
  CapabilityFoldBody body;
  body.subject = 7;
  body.tags = {"model:llama", "gpu"};
  body.region = "eu-west";
  body.hardware = behavior::HardwareSummary{"nvidia", 64, 80, 2};
  body.reflex_addr = wire::SocketAddr::v4({192, 0, 2, 1}, 4000);
  body.allowed_nodes = {3, 4};
  body.metadata = {{"k", "v"}};
  const Bytes first = A.sign(A.header(kCapabilityFoldKind, 1, 120), body);
  const behavior::CapabilityEntryKey key{7, A.id};

  EXPECT_EQ(capability.handle(first, A.key.entity_id()).value(), FoldOutcome::Inserted);
  const auto stored = index->stored(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entry.tags, body.tags);
  EXPECT_EQ(stored->entry.hardware, body.hardware);
  EXPECT_EQ(stored->entry.reflex_addr, body.reflex_addr);
  EXPECT_EQ(stored->entry.version, 1u);
  EXPECT_EQ(stored->expires_at, clock.now() + 120s);
  EXPECT_EQ(capability.handle(first, A.key.entity_id()).value(), FoldOutcome::Rejected);
  EXPECT_EQ(capability.stats().rejected, 1u);

  // Newer, same indexed fields: replaced, the posting maps as they were, the lifetime renewed.
  const auto posted = index->posted(behavior::PostingMap::Region, "eu-west");
  clock.advance(10s);
  body.metadata = {{"k", "w"}};
  EXPECT_EQ(capability.handle(A.sign(A.header(kCapabilityFoldKind, 2, 120), body), A.key.entity_id()).value(),
            FoldOutcome::Replaced);
  EXPECT_EQ(index->posted(behavior::PostingMap::Region, "eu-west"), posted);
  EXPECT_EQ(index->stored(key)->expires_at, clock.now() + 120s);

  // The same subject from another publisher is another entry.
  EXPECT_EQ(capability.handle(B.sign(B.header(kCapabilityFoldKind, 1), body), B.key.entity_id()).value(),
            FoldOutcome::Inserted);
  EXPECT_EQ(index->size(), 2u);
  const FoldStats s = capability.stats();
  EXPECT_EQ(s.name, "fold:cap:");
  EXPECT_EQ(s.kind, 1);
  EXPECT_EQ(s.live, 2u);
  EXPECT_EQ(s.inserted, 2u);
  EXPECT_EQ(s.replaced, 1u);
  EXPECT_EQ(s.total, 4u);

  // A ttl of 0 expires at once: the next sweep takes it.
  CapabilityFoldBody brief;
  brief.subject = 8;
  EXPECT_EQ(capability.handle(A.sign(A.header(kCapabilityFoldKind, 1, 0), brief), A.key.entity_id()).value(),
            FoldOutcome::Inserted);
  EXPECT_EQ(index->sweep_expired(clock.now()), 1u);
  EXPECT_FALSE(index->stored({8, A.id}));
  EXPECT_TRUE(index->stored(key));
}

TEST_F(Folds, ResourceClaimRules) {
  const uint64_t t = wall_us() + 10'000'000;  // A's lease ends 10 s from now
  const auto handle = [&](const Publisher& p, uint64_t generation, ResourceClaim claim) {
    return resource.handle(p.resource(generation, claim), p.key.entity_id()).value();
  };
  using O = FoldOutcome;
  EXPECT_EQ(handle(A, 5, ResourceClaim::leased(A.id, t)), O::Inserted);
  EXPECT_EQ(handle(B, 9, ResourceClaim::leased(B.id, t)), O::Rejected);  // before T, whatever the generation
  EXPECT_EQ(handle(A, 5, ResourceClaim::leased(A.id, t + 1)), O::Rejected);  // equal generation
  EXPECT_EQ(handle(A, 6, ResourceClaim::leased(A.id, t - 5'000'000)), O::Replaced);  // A moves its own deadline
  clock.set_wall(clock.wall() + 5s);  // now = the new T
  EXPECT_EQ(handle(B, 1, ResourceClaim::leased(A.id, t)), O::Rejected);  // a lease for someone else
  EXPECT_EQ(handle(B, 1, ResourceClaim::held(B.id, 1)), O::Rejected);    // only a lease takes over a lease
  EXPECT_EQ(handle(B, 1, ResourceClaim::leased(B.id, t)), O::Replaced);  // from T on, whatever the generation
  EXPECT_EQ(stores.resource.get(5)->publisher, B.id);
  EXPECT_EQ(stores.resource.table->by_publisher.count(A.id), 0u);

  // B holds it: every record from A is refused; B may free it or hold it again, not lease it.
  EXPECT_EQ(handle(B, 2, ResourceClaim::held(B.id, 42)), O::Replaced);
  EXPECT_EQ(handle(A, 9, ResourceClaim::free()), O::Rejected);
  EXPECT_EQ(handle(B, 3, ResourceClaim::leased(B.id, t)), O::Rejected);
  EXPECT_EQ(handle(B, 3, ResourceClaim::held(A.id, 1)), O::Rejected);  // held for another holder
  EXPECT_EQ(handle(B, 3, ResourceClaim::free()), O::Replaced);
  EXPECT_EQ(handle(B, 4, ResourceClaim::free()), O::Rejected);  // free over its own free
  // Any record from another publisher replaces a free entry, even one naming a third holder.
  EXPECT_EQ(handle(A, 1, ResourceClaim::held(0x99, 1)), O::Replaced);
  EXPECT_EQ(stores.resource.get(5)->claim, ResourceClaim::held(0x99, 1));

  // The first record for a key is stored whatever it claims.
  EXPECT_EQ(resource.handle(A.resource(1, ResourceClaim::leased(0x42, 0), 6), A.key.entity_id()).value(), O::Inserted);

  // A claim variant of 3 does not decode.
  Bytes bad = fold_signing_bytes(A.header(kResourceFoldKind, 1), ResourceFoldBody{7, {}});
  bad.back() = 3;
  put_signature(bad, A.key.sign(bad));
  EXPECT_EQ(resource.handle(bad, A.key.entity_id()).error().kind, FoldError::Kind::Decode);

  const FoldStats s = resource.stats();
  EXPECT_EQ(s.name, "fold:res:");
  EXPECT_EQ(s.live, 2u);
  EXPECT_EQ(s.inserted, 2u);
  EXPECT_EQ(s.replaced, 5u);
  EXPECT_EQ(s.rejected, 8u);
  EXPECT_EQ(s.total, 15u);
  EXPECT_EQ(stores.resource.generation->value(), 7u);
}

TEST_F(Folds, IslandRules) {
  const auto report = [](const Publisher&, uint64_t reporter, float score) {
    return IslandReport{9, {1, 2}, reporter, {"east"}, IslandReport::bits_of(score), 3};
  };
  const auto handle = [&](const Publisher& p, uint64_t generation, const IslandReport& r) {
    return island.handle(p.sign(p.header(kIslandFoldKind, generation), r), p.key.entity_id()).value();
  };
  using O = FoldOutcome;
  EXPECT_EQ(handle(A, 1, report(A, B.id, 1.0f)), O::Rejected);  // reporter is not its publisher
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(handle(A, 1, report(A, A.id, bad)), O::Rejected);
  }
  EXPECT_EQ(handle(A, 1, report(A, A.id, std::numeric_limits<float>::max())), O::Inserted);
  EXPECT_EQ(handle(A, 1, report(A, A.id, 2.0f)), O::Rejected);  // equal generation
  EXPECT_EQ(handle(A, 2, report(A, A.id, -0.0f)), O::Replaced);
  EXPECT_EQ(stores.island.get(9)->score, -0.0f);
  EXPECT_EQ(handle(B, 9, report(B, B.id, 1.0f)), O::Rejected);  // A's island until it expires
  // Empty lists are fine.
  EXPECT_EQ(island.handle(A.sign(A.header(kIslandFoldKind, 1),
                                 IslandReport{10, {}, A.id, {}, IslandReport::bits_of(0.5f), 0}),
                          A.key.entity_id())
                .value(),
            O::Inserted);

  clock.advance(30s);  // the default lifetime
  EXPECT_EQ(purge_expired_folds(*stores.island.table, *stores.island.guard, *stores.island.counters, clock.now()), 2u);
  EXPECT_EQ(handle(B, 1, report(B, B.id, 1.0f)), O::Inserted);
  EXPECT_EQ(island.stats().name, "fold:island:");
  EXPECT_EQ(island.stats().expired, 2u);
}

TEST_F(Folds, OnePublisherCannotFillATable) {
  const FoldLimits limits{.max_ttl_secs = 3600, .max_keys_per_publisher = 4};
  ResourceFold small{stores.resource, clock, limits};
  CapabilityFold small_caps{index, limits};
  for (uint64_t k = 0; k < 6; ++k) {
    const FoldOutcome want = k < 4 ? FoldOutcome::Inserted : FoldOutcome::Rejected;
    EXPECT_EQ(small.handle(A.resource(1, ResourceClaim::free(), k), A.key.entity_id()).value(), want);
    CapabilityFoldBody body;
    body.subject = k;
    EXPECT_EQ(small_caps.handle(A.sign(A.header(kCapabilityFoldKind, 1), body), A.key.entity_id()).value(), want);
  }
  EXPECT_EQ(stores.resource.counters->over_publisher_cap.load(), 2u);
  EXPECT_EQ(small_caps.over_publisher_cap(), 2u);
  // A's own keys still take newer records; another publisher is unaffected.
  EXPECT_EQ(small.handle(A.resource(2, ResourceClaim::held(A.id, 1), 0), A.key.entity_id()).value(), FoldOutcome::Replaced);
  EXPECT_EQ(small.handle(B.resource(1, ResourceClaim::free(), 100), B.key.entity_id()).value(), FoldOutcome::Inserted);
  CapabilityFoldBody other;
  other.subject = 100;
  EXPECT_EQ(small_caps.handle(B.sign(B.header(kCapabilityFoldKind, 1), other), B.key.entity_id()).value(),
            FoldOutcome::Inserted);

  // A publisher's ttl is cut to the limit.
  EXPECT_EQ(small.handle(B.sign(B.header(kResourceFoldKind, 1, 0xFFFF'FFFF), ResourceFoldBody{101, {}}), B.key.entity_id())
                .value(),
            FoldOutcome::Inserted);
  EXPECT_EQ(stores.resource.get(101)->expires_at, clock.now() + 3600s);
}

// The capability fold shares the node's index with announcements: a publisher that holds a
// session with the node has its fold entries taken at the index's bound (a relayed announcement
// makes room) and kept through a flood of announcements another peer brings.
TEST_F(Folds, ASessionPeersFoldEntriesTakeRoomFromAFloodAndKeepIt) {
  constexpr uint64_t kFlooder = 0x5;
  auto small = std::make_shared<behavior::CapabilityIndex>(clock, 4);
  small->set_kept([&](uint64_t node) { return node == A.id; });
  CapabilityFold folds{small};
  const auto announced = [](uint64_t node) {
    behavior::CapabilityEntry e;
    e.node_id = node;
    e.version = 1;
    e.ttl_secs = std::numeric_limits<uint32_t>::max();
    return e;
  };
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(small->apply(announced(n), behavior::kNoNodeLimit, kFlooder));
  for (uint64_t subject = 1; subject <= 2; ++subject) {
    CapabilityFoldBody body;
    body.subject = subject;
    EXPECT_EQ(folds.handle(A.sign(A.header(kCapabilityFoldKind, 1), body), A.key.entity_id()).value(),
              FoldOutcome::Inserted);
  }
  for (uint64_t n = 5; n <= 20; ++n) ASSERT_TRUE(small->apply(announced(n), behavior::kNoNodeLimit, kFlooder));
  EXPECT_TRUE(small->stored({1, A.id}));
  EXPECT_TRUE(small->stored({2, A.id}));
  EXPECT_EQ(small->size(), 4u);
  EXPECT_EQ(folds.stats().rejected, 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::fold
