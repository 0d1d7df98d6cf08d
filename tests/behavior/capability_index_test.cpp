// The capability index: entries made from announcements (remaining ttl, version, hardware summary,
// region), apply's outcomes, the posting maps kept in step (and left alone when nothing
// index-relevant changed), removal by node, the expiry sweeper and in-place owner retraction; the
// bound on entries and how its room is shared (stale entries first, then those of peers without a
// session, then the oldest of the session peer that brought the most; never what kept nodes hold),
// floods that stop and go on, the sweeper looking only at due entries, and posting maps that spread
// texts a sender chose to share one bucket of an unkeyed hash.
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/capability_index_sweeper.hpp"

#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

constexpr uint64_t kNowSecs = 1'700'000'000;
const WallTime kNow = WallTime{} + std::chrono::seconds(kNowSecs);

CapabilityAnnouncement announcement(uint64_t node, uint64_t version, const std::vector<std::string>& tags) {
  CapabilityAnnouncement a;
  a.node_id = node;
  a.version = version;
  a.timestamp_ns = kNowSecs * 1'000'000'000ull;
  a.ttl_secs = 300;
  for (const auto& t : tags) a.capabilities.tags.insert(*Tag::parse(t));
  return a;
}

CapabilityEntry entry(uint64_t node, uint64_t version, const std::vector<std::string>& tags,
                      std::optional<uint32_t> ttl = 300) {
  CapabilityEntry e = CapabilityEntry::from_announcement(announcement(node, version, tags), std::nullopt, kNow);
  e.ttl_secs = ttl;
  return e;
}

std::vector<CapabilityEntryKey> keys(std::initializer_list<uint64_t> nodes) {
  std::vector<CapabilityEntryKey> out;
  for (uint64_t n : nodes) out.push_back(CapabilityEntryKey{0, n});
  return out;
}

TEST(CapabilityEntryFromAnnouncement, ARelayedAnnouncementKeepsWhatIsLeftOfItsTtl) {
  struct Case {
    const char* name;
    uint8_t hops;
    int64_t age_secs;  // negative: the timestamp lies ahead
    uint32_t ttl;
  };
  const Case cases[] = {
      {"relayed, 100 s old", 1, 100, 230}, {"relayed, 20 s old", 1, 20, 300},   {"relayed, 30 s old", 1, 30, 300},
      {"relayed, 31 s old", 1, 31, 299},   {"relayed, 330 s old", 1, 330, 0},   {"relayed, 400 s old", 1, 400, 0},
      {"relayed, from the future", 1, -50, 300}, {"direct, 400 s old", 0, 400, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilityAnnouncement a = announcement(1, 1, {});
    a.hop_count = c.hops;
    a.timestamp_ns = static_cast<uint64_t>(static_cast<int64_t>(kNowSecs) - c.age_secs) * 1'000'000'000ull;
    EXPECT_EQ(CapabilityEntry::from_announcement(a, std::nullopt, kNow).ttl_secs, c.ttl);
  }
  // A clock before the Unix epoch takes nothing off.
  CapabilityAnnouncement a = announcement(1, 1, {});
  a.hop_count = 3;
  a.timestamp_ns = 0;
  EXPECT_EQ(CapabilityEntry::from_announcement(a, std::nullopt, WallTime{} - 10s).ttl_secs, 300u);
}

TEST(CapabilityEntryFromAnnouncement, FieldsVersionRegionAndHardware) {
  CapabilityAnnouncement a = announcement(9, 0, {"scope:region:us", "scope:region:eu", "hardware.memory_gb=16", "x"});
  a.timestamp_ns = 1'234'567'891;
  a.capabilities.metadata["k"] = "v";
  a.allowed_nodes = {4, 5};
  const identity::OwnerBinding owner{identity::OrgId{1}, identity::EntityId{}, 3};
  const CapabilityEntry e = CapabilityEntry::from_announcement(a, owner, kNow);
  EXPECT_EQ(e.node_id, 9u);
  EXPECT_EQ(e.scope, 0u);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(e.version, 1u) << "version 0 becomes 1";
  EXPECT_EQ(e.timestamp_us, 1'234'567u);
  EXPECT_EQ(e.region, "eu") << "the first region tag in tag order";
  EXPECT_EQ(e.tags, (std::vector<std::string>{"hardware.memory_gb=16", "scope:region:eu", "scope:region:us", "x"}));
  EXPECT_EQ(e.metadata, a.capabilities.metadata);
  EXPECT_EQ(e.allowed_nodes, a.allowed_nodes);
  EXPECT_EQ(e.owner, owner);
  ASSERT_TRUE(e.hardware);
  EXPECT_EQ(*e.hardware, (HardwareSummary{std::nullopt, 16, std::nullopt, 0}));

  EXPECT_FALSE(entry(1, 1, {"x"}).hardware) << "no GPU and no memory figure";
  const auto gpu = entry(1, 1, {"hardware.gpu", "hardware.gpu.vram_gb=24"}).hardware;
  ASSERT_TRUE(gpu);
  EXPECT_EQ(*gpu, (HardwareSummary{"unknown", std::nullopt, 24, 1}));
}

TEST(CapabilityIndexKeys, DerivedKeys) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{"software.model.0.id=llama"}, {"model:llama"}},
      {{"software.model.0.name=x"}, {}},
      {{"software.model.0.id"}, {}},
      {{"software.tool.a.b.tool_id=t"}, {}},
      {{"software.tool.7.tool_id:grep"}, {"tool:grep"}},
      {{"hardware.model.0.id=llama"}, {}},
      {{"hardware.gpu"}, {"gpu:present", "gpu:vendor:unknown"}},
      {{"hardware.gpu.vendor=amd"}, {"gpu:present", "gpu:vendor:amd"}},
      {{"hardware.memory_gb=16"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapabilityIndex::keys_of(entry(1, 1, c.tags)), c.keys) << ::testing::PrintToString(c.tags);
  }
}

TEST(CapabilityIndexApply, InsertedUpdatedStaleAndZeroVersion) {
  ManualClock clock;
  CapabilityIndex index(clock);
  EXPECT_EQ(index.apply(entry(1, 1, {"a"})).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.generation(), 1u);
  const MonoTime first_expiry = index.stored({0, 1})->expires_at;
  EXPECT_EQ(first_expiry, clock.now() + 300s);

  clock.advance(10s);
  EXPECT_EQ(index.apply(entry(1, 1, {"b"})).value(), ApplyOutcome::Stale);
  EXPECT_EQ(index.generation(), 1u);
  EXPECT_EQ(index.stored({0, 1})->expires_at, first_expiry) << "a stale copy does not renew the expiry";
  EXPECT_EQ(index.stored({0, 1})->entry.tags, std::vector<std::string>{"a"});

  EXPECT_EQ(index.apply(entry(1, 2, {"b"}, std::nullopt)).value(), ApplyOutcome::Updated);
  EXPECT_EQ(index.generation(), 2u);
  EXPECT_EQ(index.stored({0, 1})->expires_at, clock.now() + 60s) << "no ttl: 60 s";

  CapabilityEntry zero = entry(7, 1, {});
  zero.version = 0;
  const auto refused = index.apply(zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CapabilityIndexError{CapabilityIndexError::Kind::ZeroVersion, 7}));
  EXPECT_EQ(refused.error().text(), "capability entry of node 7 has version 0");

  const auto& stats = *index.stats();
  EXPECT_EQ(stats.inserted.load(), 1u);
  EXPECT_EQ(stats.updated.load(), 1u);
  EXPECT_EQ(stats.rejected.load(), 2u);
  EXPECT_EQ(stats.live.load(), 1u);
  EXPECT_EQ(index.generation(), 2u);
}

TEST(CapabilityIndexApply, AnEntryFromAVersionZeroAnnouncementIsVersionOne) {
  CapabilityIndex index;
  EXPECT_EQ(index.apply(entry(1, 0, {})).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.apply(entry(1, 1, {})).value(), ApplyOutcome::Stale);
  EXPECT_EQ(index.apply(entry(1, 2, {})).value(), ApplyOutcome::Updated);
}

TEST(CapabilityIndexPostings, EveryMapFollowsItsCarriers) {
  CapabilityIndex index;
  ASSERT_TRUE(index.apply(entry(1, 1, {"software.model.0.id=llama", "hardware.gpu", "scope:region:eu"})));
  ASSERT_TRUE(index.apply(entry(2, 1, {"software.model.3.id=llama", "edge"})));
  EXPECT_EQ(index.posted(PostingMap::Derived, "model:llama"), keys({1, 2}));
  EXPECT_EQ(index.posted(PostingMap::Derived, "gpu:present"), keys({1}));
  EXPECT_EQ(index.posted(PostingMap::Derived, "gpu:vendor:unknown"), keys({1}));
  EXPECT_EQ(index.posted(PostingMap::Tag, "edge"), keys({2}));
  EXPECT_EQ(index.posted(PostingMap::Region, "eu"), keys({1}));
  EXPECT_EQ(index.posted_kind(0), keys({1, 2}));

  // Node 1 drops its GPU and region: their keys go with their last carrier.
  ASSERT_TRUE(index.apply(entry(1, 2, {"software.model.0.id=llama"})));
  EXPECT_TRUE(index.posted(PostingMap::Derived, "gpu:present").empty());
  EXPECT_TRUE(index.posted(PostingMap::Region, "eu").empty());
  EXPECT_EQ(index.posted(PostingMap::Derived, "model:llama"), keys({1, 2}));
  {
    std::shared_lock l(index.postings()->lock);
    EXPECT_FALSE(index.postings()->derived.contains("gpu:present")) << "an emptied set leaves with its key";
    EXPECT_FALSE(index.postings()->tags.contains("hardware.gpu"));
    EXPECT_FALSE(index.postings()->regions.contains("eu"));
  }

  EXPECT_EQ(index.remove_node(2), 1u);
  EXPECT_EQ(index.posted(PostingMap::Derived, "model:llama"), keys({1}));
  EXPECT_EQ(index.remove_node(1), 1u);
  std::shared_lock l(index.postings()->lock);
  EXPECT_TRUE(index.postings()->tags.empty());
  EXPECT_TRUE(index.postings()->derived.empty());
  EXPECT_TRUE(index.postings()->kinds.empty());
}

TEST(CapabilityIndexPostings, AnUpdateThatChangesNothingIndexRelevantDoesNoPostingWork) {
  CapabilityIndex index;
  ASSERT_TRUE(index.apply(entry(1, 1, {"software.model.0.id=llama", "edge"})));
  // A mark only posting work would wipe: node 1 taken out of the "edge" set by hand.
  const auto unmark = [&] {
    std::unique_lock l(index.postings()->lock);
    index.postings()->tags.at("edge").erase(CapabilityEntryKey{0, 1});
  };
  unmark();
  CapabilityEntry same = entry(1, 2, {"software.model.0.id=llama", "edge"});
  same.metadata["note"] = "changed";
  same.allowed_nodes = {3};
  EXPECT_EQ(index.apply(same).value(), ApplyOutcome::Updated);
  EXPECT_TRUE(index.posted(PostingMap::Tag, "edge").empty()) << "the postings were not touched";

  // The same tags in another order are a change: the posting work is redone, with the same content.
  CapabilityEntry reordered = entry(1, 3, {});
  reordered.tags = {"edge", "software.model.0.id=llama"};
  EXPECT_EQ(index.apply(reordered).value(), ApplyOutcome::Updated);
  EXPECT_EQ(index.posted(PostingMap::Tag, "edge"), keys({1}));
  EXPECT_EQ(index.posted(PostingMap::Derived, "model:llama"), keys({1}));

  EXPECT_TRUE(CapabilityIndex::same_index_keys(entry(1, 1, {"a"}), entry(2, 5, {"a"})));
  CapabilityEntry other_kind = entry(1, 1, {"a"});
  other_kind.kind = 2;
  EXPECT_FALSE(CapabilityIndex::same_index_keys(entry(1, 1, {"a"}), other_kind));
  EXPECT_FALSE(CapabilityIndex::same_index_keys(entry(1, 1, {"a"}), entry(1, 1, {"a", "scope:region:eu"})));
  EXPECT_FALSE(CapabilityIndex::same_index_keys(entry(1, 1, {"a"}), entry(1, 1, {"a", "hardware.memory_gb=1"})));
}

TEST(CapabilityIndexRemoval, RemovingANodeTakesEveryScopeAndBumpsOnce) {
  CapabilityIndex index;
  ASSERT_TRUE(index.apply(entry(1, 1, {"a"})));
  CapabilityEntry scoped = entry(1, 1, {"b"});
  scoped.scope = 9;
  ASSERT_TRUE(index.apply(scoped));
  ASSERT_TRUE(index.apply(entry(2, 1, {"a"})));
  const uint64_t generation = index.generation();
  EXPECT_EQ(index.remove_node(1), 2u);
  EXPECT_EQ(index.generation(), generation + 1);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.stats()->removed.load(), 2u);
  EXPECT_EQ(index.stats()->live.load(), 1u);
  EXPECT_EQ(index.remove_node(1), 0u);
  EXPECT_EQ(index.generation(), generation + 1) << "nothing removed, no bump";
  std::shared_lock l(index.table()->lock);
  EXPECT_FALSE(index.table()->nodes.contains(1));
}

TEST(CapabilityIndexRetraction, OwnersAreClearedInPlace) {
  CapabilityIndex index;
  const identity::OrgId org{1};
  CapabilityEntry bound = entry(1, 1, {"a"});
  bound.owner = identity::OwnerBinding{org, identity::EntityId{}, 2};
  ASSERT_TRUE(index.apply(bound));
  const uint64_t generation = index.generation();
  EXPECT_EQ(index.retract_owners(1, identity::OrgId{2}, 9), 0u) << "another organisation";
  EXPECT_EQ(index.retract_owners(1, org, 2), 0u) << "at the floor";
  EXPECT_EQ(index.retract_owners(1, org, 3), 1u);
  const auto stored = index.stored({0, 1});
  EXPECT_FALSE(stored->entry.owner);
  EXPECT_EQ(stored->entry.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(index.posted(PostingMap::Tag, "a"), keys({1}));
  EXPECT_EQ(index.generation(), generation) << "the caller bumps";
}

TEST(CapabilityIndexSweep, ExpiredEntriesGoAtMost1024APass) {
  ManualClock clock;
  CapabilityIndex index(clock);
  for (uint64_t n = 1; n <= 1500; ++n) ASSERT_TRUE(index.apply(entry(n, 1, {"t"}, 0)));
  ASSERT_TRUE(index.apply(entry(5000, 1, {"t"}, 10)));
  const uint64_t generation = index.generation();
  EXPECT_EQ(index.sweep_expired(clock.now()), 1024u);
  EXPECT_EQ(index.generation(), generation + 1);
  EXPECT_EQ(index.sweep_expired(clock.now()), 476u);
  EXPECT_EQ(index.sweep_expired(clock.now()), 0u);
  EXPECT_EQ(index.generation(), generation + 2);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.posted(PostingMap::Tag, "t"), keys({5000}));
  EXPECT_EQ(index.stats()->expired.load(), 1500u);
  EXPECT_EQ(index.stats()->live.load(), 1u);
  clock.advance(10s);
  EXPECT_EQ(index.sweep_expired(clock.now()), 1u) << "expiry at the equal instant";
  std::shared_lock l(index.table()->lock);
  EXPECT_TRUE(index.table()->nodes.empty());
}

TEST(CapabilityIndexSweep, TheSweeperRemovesATtlZeroEntryWithinOneTickAndEndsWithItsIndex) {
  test::ManualRuntime rt{2};
  auto index = std::make_unique<CapabilityIndex>(rt.clock);
  std::shared_ptr<const void> life = std::make_shared<int>(0);
  std::weak_ptr<const void> watch = life;
  auto task = rt.rt.spawn(run_capability_index_sweeper(CapabilitySweeperRefs::of(*index), 500ms, std::move(life)));
  ASSERT_TRUE(rt.wait_timers(1));
  ASSERT_TRUE(index->apply(entry(1, 1, {"a"}, 0)));
  rt.clock.advance(500ms);
  ASSERT_TRUE(test::wait_until([&] { return index->size() == 0; }));
  EXPECT_EQ(index->stats()->expired.load(), 1u);

  ASSERT_TRUE(rt.wait_timers(1));
  index.reset();
  rt.clock.advance(500ms);
  auto joined = rt.rt.block_on(test::join_of(task));
  EXPECT_TRUE(joined.ok());
  EXPECT_TRUE(watch.expired());
}

// An entry of `node` with no tags, cheap enough to fill the index to its bound.
CapabilityEntry bare(uint64_t node, uint64_t version, uint32_t ttl = 300, uint64_t scope = 0) {
  CapabilityEntry e;
  e.scope = scope;
  e.node_id = node;
  e.version = version;
  e.ttl_secs = ttl;
  return e;
}

// The nodes the index keeps: this node and the peers it holds a session with.
struct KeptNodes {
  std::set<uint64_t> nodes;
  std::function<bool(uint64_t)> predicate() {
    return [this](uint64_t n) { return nodes.contains(n); };
  }
};

// A fair room's parts agree: every share is held in the give-up order by its size and first place,
// or in the departed pool by its first place, and its count is what the shares hold.
void expect_consistent(const CapabilityFairRoom& room) {
  std::size_t held = 0;
  for (const auto& [holder, share] : room.shares) {
    ASSERT_FALSE(share.entries.empty());
    held += share.entries.size();
    const uint64_t first = share.entries.begin()->first;
    EXPECT_EQ(room.by_share.contains({share.entries.size(), ~first, holder}), !share.departed);
    EXPECT_EQ(room.departed.contains({first, holder}), share.departed);
  }
  EXPECT_EQ(room.by_share.size() + room.departed.size(), room.shares.size());
  EXPECT_EQ(held, room.entries);
}

// The table's parts agree: every entry has its expiry, its node's key and its places (a kept fold
// entry in its node's fold share; an entry not kept in the share of the peer that brought it and in
// the order of renewal), the fold room within its limit, and every entry posted under its kind;
// the live count is the size.
void expect_consistent(const CapabilityIndex& index) {
  const CapabilityEntryTable& t = *index.table();
  std::shared_lock l(t.lock);
  EXPECT_EQ(t.by_expiry.size(), t.entries.size());
  expect_consistent(t.room.shared);
  expect_consistent(t.room.folds);
  EXPECT_LE(t.room.folds.entries, index.fold_room());
  EXPECT_EQ(t.room.renewed.size(), t.room.shared.entries);
  std::size_t node_keys = 0;
  for (const auto& [node, list] : t.nodes) {
    node_keys += list.size();
    for (const CapabilityEntryKey& key : list) EXPECT_TRUE(t.entries.contains(key));
  }
  EXPECT_EQ(node_keys, t.entries.size());
  std::size_t folds = 0;
  std::size_t kept = 0;
  for (const auto& [key, stored] : t.entries) {
    EXPECT_TRUE(t.by_expiry.contains({stored.expires_at, key}));
    if (stored.kept) {
      ++kept;
      if (key.scope != 0) {
        ++folds;
        ASSERT_TRUE(t.room.folds.shares.contains(key.node_id));
        EXPECT_TRUE(t.room.folds.shares.at(key.node_id).entries.contains({stored.place, key}));
      }
    } else {
      ASSERT_TRUE(t.room.shared.shares.contains(stored.via));
      EXPECT_TRUE(t.room.shared.shares.at(stored.via).entries.contains({stored.place, key}));
      EXPECT_TRUE(t.room.renewed.contains({stored.inserted_at, key}));
    }
  }
  EXPECT_EQ(folds, t.room.folds.entries);
  EXPECT_EQ(t.room.shared.entries + kept, t.entries.size());
  l.unlock();
  std::size_t posted = 0;
  for (const uint8_t kind : {0, 1, 2}) posted += index.posted_kind(kind).size();
  EXPECT_EQ(posted, index.size());
  EXPECT_EQ(index.stats()->live.load(), index.size());
}

// The nodes of the entries held, in order.
std::vector<uint64_t> nodes_held(const CapabilityIndex& index, uint64_t scope = 0) {
  std::vector<uint64_t> out;
  std::shared_lock l(index.table()->lock);
  for (const auto& [key, stored] : index.table()->entries) {
    if (key.scope == scope) out.push_back(key.node_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t n = from; n <= to; ++n) out.push_back(n);
  return out;
}

constexpr uint32_t kForever = std::numeric_limits<uint32_t>::max();  // the longest ttl a sender can sign

TEST(CapabilityIndexBound, AtItsBoundANewEntryTakesTheRoomOfTheOneBroughtLongestAgo) {
  ManualClock clock;
  CapabilityIndex index(clock);
  ASSERT_EQ(index.max_entries(), kCapabilityIndexMaxEntries);
  for (uint64_t n = 1; n <= kCapabilityIndexMaxEntries; ++n) {
    ASSERT_EQ(index.apply(bare(n, 1)).value(), ApplyOutcome::Inserted);
  }
  const auto& stats = *index.stats();
  const uint64_t generation = index.generation();

  struct Case {
    const char* name;
    CapabilityEntry entry;
    ApplyOutcome outcome;
    uint64_t pushed_out;  // the node whose entry made room; 0: none
  };
  const Case cases[] = {
      {"a node the index does not hold", bare(kCapabilityIndexMaxEntries + 1, 1), ApplyOutcome::Inserted, 1},
      {"a held node in a scope it does not hold", bare(5, 1, 300, 7), ApplyOutcome::Inserted, 2},
      {"a held entry's newer version", bare(6, 2), ApplyOutcome::Updated, 0},
      {"a held entry's same version", bare(7, 1), ApplyOutcome::Stale, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.apply(c.entry).value(), c.outcome);
    EXPECT_EQ(index.size(), kCapabilityIndexMaxEntries);
    if (c.pushed_out != 0) {
      EXPECT_FALSE(index.stored({0, c.pushed_out}));
    }
  }
  EXPECT_EQ(stats.pushed_out.load(), 2u);
  EXPECT_EQ(stats.over_limit.load(), 0u);
  EXPECT_EQ(stats.rejected.load(), 1u);
  EXPECT_EQ(stats.updated.load(), 1u);
  EXPECT_EQ(index.generation(), generation + 3);
  EXPECT_TRUE(index.stored({0, kCapabilityIndexMaxEntries + 1}));
  EXPECT_TRUE(index.stored({7, 5}));
  EXPECT_EQ(index.stored({0, 6})->entry.version, 2u);
  expect_consistent(index);

  // Entries leaving by their node or by expiry leave room that needs no push.
  EXPECT_EQ(index.remove_node(3), 1u);
  EXPECT_EQ(index.apply(bare(kCapabilityIndexMaxEntries + 2, 1, 0)).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.sweep_expired(clock.now()), 1u);
  EXPECT_EQ(index.apply(bare(kCapabilityIndexMaxEntries + 3, 1)).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(stats.pushed_out.load(), 2u);
  EXPECT_TRUE(index.stored({0, 4}));
  expect_consistent(index);
}

// Each node's entries brought by a session peer of its own.
TEST(CapabilityIndexBound, ASmallerBoundHoldsForEveryScope) {
  CapabilityIndex index(Clock::system(), 3);
  KeptNodes kept{{101, 102, 103}};
  index.set_kept(kept.predicate());
  const auto apply = [&](const CapabilityEntry& e, std::size_t limit = kNoNodeLimit) {
    return index.apply(e, limit, 100 + e.node_id).value();
  };
  EXPECT_EQ(apply(bare(1, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(bare(1, 1, 300, 5)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(bare(2, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(bare(2, 1, 300, 5)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(bare(3, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(bare(3, 1, 300, 6), 1), ApplyOutcome::OverLimit) << "a node at its own limit is told that first";
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.stats()->pushed_out.load(), 2u);
  EXPECT_FALSE(index.stored({0, 1})) << "the oldest entry of the node holding the most";
  EXPECT_FALSE(index.stored({0, 2}));
  EXPECT_TRUE(index.stored({5, 1}));
  expect_consistent(index);
}

// A session peer S floods the index with nodes of its own making (each a fresh key, the longest ttl
// there is); session peer T relays two genuine nodes before and one after. S pushes out only what it
// brought once it holds the most; T's entries stay, and each new one T brings takes the room of S's
// oldest.
TEST(CapabilityIndexRoom, AFloodingPeerPushesOutOnlyWhatItBroughtOnceItHoldsTheMost) {
  constexpr uint64_t S = 0x5;
  constexpr uint64_t T = 0x7;
  ManualClock clock;
  CapabilityIndex index(clock, 8);
  KeptNodes kept{{S, T}};
  index.set_kept(kept.predicate());
  std::vector<std::pair<CapabilityEntryKey, uint64_t>> gone;
  index.set_pushed_out_hook([&](const CapabilityEntryKey& key, uint64_t version) { gone.emplace_back(key, version); });
  ASSERT_EQ(index.apply(bare(101, 1), kNoNodeLimit, T).value(), ApplyOutcome::Inserted);
  ASSERT_EQ(index.apply(bare(102, 1), kNoNodeLimit, T).value(), ApplyOutcome::Inserted);
  for (uint64_t n = 1001; n <= 1020; ++n) {
    ASSERT_EQ(index.apply(bare(n, 3, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Inserted) << n;
  }
  std::vector<uint64_t> held = {101, 102};
  for (uint64_t n = 1015; n <= 1020; ++n) held.push_back(n);
  EXPECT_EQ(nodes_held(index), held);
  EXPECT_EQ(index.stats()->pushed_out.load(), 14u);
  EXPECT_EQ(index.stats()->over_limit.load(), 0u);
  ASSERT_EQ(gone.size(), 14u);
  EXPECT_EQ(gone.front(), std::pair(CapabilityEntryKey{0, 1001}, uint64_t{3})) << "the one brought longest ago";
  EXPECT_EQ(gone.back(), std::pair(CapabilityEntryKey{0, 1014}, uint64_t{3}));

  // A genuine node T brings now takes the room of S's oldest.
  EXPECT_EQ(index.apply(bare(103, 1), kNoNodeLimit, T).value(), ApplyOutcome::Inserted);
  EXPECT_FALSE(index.stored({0, 1015}));
  EXPECT_EQ(index.posted_kind(0).size(), 8u);
  // A newer version S relays of T's node moves it to S's share, at its back.
  EXPECT_EQ(index.apply(bare(101, 2), kNoNodeLimit, S).value(), ApplyOutcome::Updated);
  EXPECT_EQ(index.stored({0, 101})->via, S);
  EXPECT_EQ(index.apply(bare(1021, 3, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
  EXPECT_FALSE(index.stored({0, 1016}));
  EXPECT_TRUE(index.stored({0, 101}));
  // A newer version from the same peer goes to the back of its share.
  EXPECT_EQ(index.apply(bare(1017, 4, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Updated);
  EXPECT_EQ(index.apply(bare(1022, 3, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
  EXPECT_TRUE(index.stored({0, 1017}));
  EXPECT_FALSE(index.stored({0, 1018}));
  expect_consistent(index);
}

// At the bound, an entry whose version came in more than 30 minutes ago goes first, whoever brought
// it and however many its peer brought: a flood that stopped, its entries signed to live 136
// years, gives up its room to a new node of a session peer that brought more (which would
// otherwise push out its own); a node a session peer relayed once, with a long ttl, gives up its
// room to a flooding session peer that brought the most, though not at 30 minutes exactly.
TEST(CapabilityIndexRoom, AnEntryNotRenewedFor30MinutesGoesFirstWhoeverBroughtIt) {
  constexpr uint64_t S = 0x5;  // floods
  constexpr uint64_t T = 0x7;  // relays genuine nodes
  ManualClock clock;
  KeptNodes kept{{S, T}};
  std::vector<uint64_t> gone;
  const auto room = [&](std::size_t bound) {
    auto index = std::make_unique<CapabilityIndex>(clock, bound);
    index->set_kept(kept.predicate());
    index->set_pushed_out_hook([&](const CapabilityEntryKey& key, uint64_t) { gone.push_back(key.node_id); });
    return index;
  };

  std::unique_ptr<CapabilityIndex> index = room(4);
  ASSERT_TRUE(index->apply(bare(1001, 1, kForever), kNoNodeLimit, S));
  for (uint64_t n = 101; n <= 103; ++n) ASSERT_TRUE(index->apply(bare(n, 1, 7'200), kNoNodeLimit, T));
  clock.advance(29min);
  for (uint64_t n = 101; n <= 103; ++n) ASSERT_TRUE(index->apply(bare(n, 2, 7'200), kNoNodeLimit, T));
  clock.advance(2min);
  EXPECT_EQ(index->apply(bare(104, 1), kNoNodeLimit, T).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(gone, std::vector<uint64_t>{1001});
  EXPECT_EQ(nodes_held(*index), (std::vector<uint64_t>{101, 102, 103, 104}));
  expect_consistent(*index);

  gone.clear();
  index = room(3);
  ASSERT_TRUE(index->apply(bare(201, 1, 7'200), kNoNodeLimit, T));
  clock.advance(kCapabilityStaleAfter);
  ASSERT_TRUE(index->apply(bare(2001, 1, kForever), kNoNodeLimit, S));
  ASSERT_TRUE(index->apply(bare(2002, 1, kForever), kNoNodeLimit, S));
  EXPECT_EQ(index->apply(bare(2003, 1, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(gone, std::vector<uint64_t>{2001}) << "30 minutes exactly: S brought the most";
  clock.advance(1ns);
  EXPECT_EQ(index->apply(bare(2004, 1, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(gone, (std::vector<uint64_t>{2001, 201}));
  expect_consistent(*index);
}

// This node's own entry, the entries of a node it holds a session with and that node's fold entries
// are never pushed out by a flood nor refused for room; a kept node's announcement entry is taken
// even when kept entries alone fill the index, which then refuses a fold entry.
TEST(CapabilityIndexRoom, KeptNodesAreNeverPushedOutNorRefused) {
  constexpr uint64_t kSelf = 0x100;
  constexpr uint64_t P = 0x200;  // a session peer
  constexpr uint64_t S = 0x5;    // another session peer that floods
  ManualClock clock;
  CapabilityIndex index(clock, 6);
  KeptNodes kept{{kSelf, P, S}};
  index.set_kept(kept.predicate());
  ASSERT_TRUE(index.apply(bare(kSelf, 1)));
  ASSERT_TRUE(index.apply(bare(P, 1), kNoNodeLimit, P));
  ASSERT_TRUE(index.apply(bare(P, 1, 300, 5), 1024));  // a fold entry P published (subject 5)
  for (uint64_t n = 1001; n <= 1020; ++n) ASSERT_TRUE(index.apply(bare(n, 1, kForever), kNoNodeLimit, S));
  EXPECT_EQ(nodes_held(index), (std::vector<uint64_t>{kSelf, P, 1018, 1019, 1020}));
  EXPECT_TRUE(index.stored({5, P}));
  EXPECT_EQ(index.apply(bare(P, 2), kNoNodeLimit, S).value(), ApplyOutcome::Updated) << "relayed, still kept";
  EXPECT_TRUE(index.stored({0, P})->kept);
  expect_consistent(index);

  // Its own entry, gone (its ttl passed) and applied anew at the bound; a fold entry of a new
  // subject; a new session peer's announcement.
  ASSERT_EQ(index.remove_node(kSelf), 1u);
  ASSERT_TRUE(index.apply(bare(1021, 1, kForever), kNoNodeLimit, S));
  ASSERT_EQ(index.size(), 6u);
  EXPECT_EQ(index.apply(bare(kSelf, 2)).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.apply(bare(P, 1, 300, 6), 1024).value(), ApplyOutcome::Inserted);
  kept.nodes.insert(0x300);
  EXPECT_EQ(index.apply(bare(0x300, 1), kNoNodeLimit, 0x300).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(nodes_held(index), (std::vector<uint64_t>{kSelf, P, 0x300, 1021}));
  EXPECT_EQ(index.stats()->over_limit.load(), 0u);

  // Kept entries alone fill it: a kept node's announcement entry still goes in, past the bound; a
  // further fold entry and a node brought by a peer do not.
  ASSERT_TRUE(index.apply(bare(P, 1, 300, 7), 1024));
  EXPECT_FALSE(index.stored({0, 1021}));
  ASSERT_EQ(index.size(), 6u);
  kept.nodes.insert(0x400);
  EXPECT_EQ(index.apply(bare(0x400, 1), kNoNodeLimit, 0x400).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.size(), 7u);
  EXPECT_EQ(index.apply(bare(P, 1, 300, 8), 1024).value(), ApplyOutcome::Full);
  EXPECT_EQ(index.apply(bare(1022, 1), kNoNodeLimit, S).value(), ApplyOutcome::Full);
  EXPECT_EQ(index.stats()->over_limit.load(), 2u);
  EXPECT_EQ(index.size(), 7u);
  expect_consistent(index);
}

// Whether a node is kept is asked as its entries are applied and as they come up to make room: a
// node whose entry came through a relay before its session stays once the session stands, and one
// whose session ended shares the room again once the index is told.
TEST(CapabilityIndexRoom, ANodeIsKeptWhileItHoldsASessionWhateverItHeldWhenIndexed) {
  constexpr uint64_t S = 0x5;
  constexpr uint64_t N = 0x600;
  ManualClock clock;
  CapabilityIndex index(clock, 4);
  KeptNodes kept;
  index.set_kept(kept.predicate());
  ASSERT_TRUE(index.apply(bare(N, 1), kNoNodeLimit, S));  // relayed by S before N's session
  kept.nodes.insert(N);
  for (uint64_t n = 1001; n <= 1010; ++n) ASSERT_TRUE(index.apply(bare(n, 1, kForever), kNoNodeLimit, S));
  EXPECT_TRUE(index.stored({0, N}));
  EXPECT_TRUE(index.stored({0, N})->kept);
  EXPECT_EQ(nodes_held(index), (std::vector<uint64_t>{1008, 1009, 1010, N}));

  // N's session ends and the index is told: N's entry goes back into S's share, at its back, and
  // S's next ones push it out in turn.
  kept.nodes.erase(N);
  index.holder_left(N);
  EXPECT_FALSE(index.stored({0, N})->kept);
  for (uint64_t n = 1011; n <= 1013; ++n) ASSERT_TRUE(index.apply(bare(n, 1, kForever), kNoNodeLimit, S));
  EXPECT_TRUE(index.stored({0, N}));
  EXPECT_FALSE(index.stored({0, N})->kept);
  ASSERT_TRUE(index.apply(bare(1014, 1, kForever), kNoNodeLimit, S));
  EXPECT_FALSE(index.stored({0, N}));
  EXPECT_EQ(nodes_held(index), (std::vector<uint64_t>{1011, 1012, 1013, 1014}));
  expect_consistent(index);
}

// A session peer S's share, as the index learns that S's session went, against the orders that can
// come about: S a session peer throughout; told while S's session still stands (the departure hook
// runs before the teardown); told once it went, and twice; not told, with a copy S sent before its
// session went handled after; told, and such a copy after; told, and S back on a new session the
// index is not told of, or is; told, and one of S's entries renewed by another session peer. Then
// G, a session peer that brought more than S, brings a new node: it takes the room of the departed
// pool's oldest entry, or, with no pool, of G's own oldest. S's own announcement entry is kept
// while S holds a session and goes to S's share once the index is told.
TEST(CapabilityIndexRoom, ThePeerThatHoldsNoSessionGivesUpRoomFirstHoweverItsDepartureIsLearnt) {
  constexpr uint64_t G = 0x7;
  constexpr uint64_t S = 0x5;
  enum class Step : uint8_t { SessionEnds, Told, Copy, SessionBack, SessionBackTold, RenewedByG };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t pushed_out_by_g;  // the node whose entry G's new one takes the room of
    bool s_own_kept;
  };
  const Case cases[] = {
      {"a session peer throughout", {}, 101, true},
      // Its share goes with the loss; its own entry stays a session peer's until the session goes.
      {"told its session is lost while it still stands", {Step::Told}, 1001, true},
      {"told once its session went", {Step::SessionEnds, Step::Told}, 1001, false},
      {"told twice", {Step::SessionEnds, Step::Told, Step::Told}, 1001, false},
      {"never told, a late copy handled", {Step::SessionEnds, Step::Copy}, 1002, true},
      {"told, then a late copy", {Step::SessionEnds, Step::Told, Step::Copy}, 1002, false},
      // Its share is its own again once it brings an entry, or the index is told of its new
      // session: S's own entry in it until then, kept from then on.
      {"told, then back on a new session the index is not told of",
       {Step::SessionEnds, Step::Told, Step::SessionBack, Step::Copy}, 101, false},
      {"told, then back on a new session the index is told of",
       {Step::SessionEnds, Step::Told, Step::SessionBackTold}, 101, true},
      {"told, then one of its entries renewed by G", {Step::SessionEnds, Step::Told, Step::RenewedByG}, 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CapabilityIndex index(clock, 7);
    KeptNodes kept{{G, S}};
    index.set_kept(kept.predicate());
    for (uint64_t n = 101; n <= 104; ++n) ASSERT_TRUE(index.apply(bare(n, 1), kNoNodeLimit, G));
    for (uint64_t n = 1001; n <= 1002; ++n) ASSERT_TRUE(index.apply(bare(n, 1), kNoNodeLimit, S));
    ASSERT_TRUE(index.apply(bare(S, 1), kNoNodeLimit, S));  // its own announcement
    ASSERT_EQ(index.size(), 7u);
    std::vector<uint64_t> gone;
    index.set_pushed_out_hook([&](const CapabilityEntryKey& key, uint64_t) { gone.push_back(key.node_id); });
    for (const Step step : c.steps) {
      switch (step) {
        case Step::SessionEnds:
          kept.nodes.erase(S);
          break;
        case Step::Told:
          index.holder_left(S);
          break;
        case Step::Copy:  // a new node S brings takes the room of the pool's first, its own
          ASSERT_EQ(index.apply(bare(1003, 1), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
          EXPECT_EQ(gone, std::vector<uint64_t>{1001});
          break;
        case Step::SessionBack:
          kept.nodes.insert(S);
          break;
        case Step::SessionBackTold:
          kept.nodes.insert(S);
          index.holder_joined(S);
          break;
        case Step::RenewedByG:
          ASSERT_EQ(index.apply(bare(1002, 2), kNoNodeLimit, G).value(), ApplyOutcome::Updated);
          EXPECT_EQ(index.stored({0, 1002})->via, G);
          break;
      }
      expect_consistent(index);
    }
    gone.clear();
    ASSERT_EQ(index.apply(bare(105, 1), kNoNodeLimit, G).value(), ApplyOutcome::Inserted);
    EXPECT_EQ(gone, std::vector<uint64_t>{c.pushed_out_by_g});
    EXPECT_EQ(index.stored({0, S})->kept, c.s_own_kept);
    EXPECT_EQ(index.size(), 7u);
    EXPECT_EQ(index.stats()->over_limit.load(), 0u);
    expect_consistent(index);
  }
}

// An entry records the peer whose copy made its version, kept or not: the latest newer copy's
// bringer, whatever brought the version before. What another peer brought since an instant tells
// that the node was heard of through others; its own copies, a stale copy from another and the
// node's own fold entries do not.
TEST(CapabilityIndexRoom, AnEntryRecordsThePeerWhoseCopyMadeItsVersion) {
  constexpr uint64_t S = 0x5;
  constexpr uint64_t N = 0x600;
  for (const bool is_kept : {false, true}) {
    SCOPED_TRACE(is_kept ? "a node with a session" : "a node without");
    ManualClock clock;
    CapabilityIndex index(clock, 16);
    KeptNodes kept;
    if (is_kept) kept.nodes.insert(N);
    index.set_kept(kept.predicate());
    ASSERT_EQ(index.apply(bare(N, 1), kNoNodeLimit, N).value(), ApplyOutcome::Inserted);  // its own
    const MonoTime t0 = clock.now();
    clock.advance(1s);
    ASSERT_EQ(index.apply(bare(N, 1, 300, 7)).value(), ApplyOutcome::Inserted);  // a fold entry of it
    EXPECT_TRUE(index.indexed_since(N, t0));
    EXPECT_FALSE(index.relayed_since(N, t0)) << "its own copies and fold entries";

    ASSERT_EQ(index.apply(bare(N, 2), kNoNodeLimit, S).value(), ApplyOutcome::Updated);
    EXPECT_EQ(index.stored({0, N})->via, S);
    EXPECT_TRUE(index.relayed_since(N, t0));
    const MonoTime t1 = clock.now();
    clock.advance(1s);
    EXPECT_FALSE(index.relayed_since(N, t1)) << "nothing since";

    ASSERT_EQ(index.apply(bare(N, 3), kNoNodeLimit, N).value(), ApplyOutcome::Updated);
    EXPECT_EQ(index.stored({0, N})->via, N);
    EXPECT_FALSE(index.relayed_since(N, t0)) << "its own newer copy took the relayed one's place";
    ASSERT_EQ(index.apply(bare(N, 3), kNoNodeLimit, S).value(), ApplyOutcome::Stale);
    EXPECT_EQ(index.stored({0, N})->via, N);
    EXPECT_FALSE(index.relayed_since(N, t0));
    expect_consistent(index);
  }
}

// A push looks at no more than kRoomLooks entries of nodes kept meanwhile: when those are all it
// finds, the new node is taken past the bound, and the next apply goes on where it stopped and pays
// the excess back.
TEST(CapabilityIndexRoom, APushLooksAtABoundedNumberOfKeptEntries) {
  constexpr uint64_t S = 0x5;
  ManualClock clock;
  CapabilityIndex index(clock, kRoomLooks + 2);
  KeptNodes kept;
  index.set_kept(kept.predicate());
  for (uint64_t n = 1; n <= kRoomLooks + 2; ++n) ASSERT_TRUE(index.apply(bare(n, 1), kNoNodeLimit, S));
  for (uint64_t n = 1; n <= kRoomLooks + 1; ++n) kept.nodes.insert(n);
  EXPECT_EQ(index.apply(bare(1001, 1), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.size(), kRoomLooks + 3) << "one past the bound";
  for (uint64_t n = 1; n <= kRoomLooks; ++n) EXPECT_TRUE(index.stored({0, n})->kept) << n;
  EXPECT_FALSE(index.stored({0, kRoomLooks + 1})->kept) << "not looked at: past the look bound";
  EXPECT_EQ(index.stats()->pushed_out.load(), 0u);

  EXPECT_EQ(index.apply(bare(1002, 1), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.size(), kRoomLooks + 2) << "back at the bound";
  EXPECT_TRUE(index.stored({0, kRoomLooks + 1})->kept);
  EXPECT_FALSE(index.stored({0, kRoomLooks + 2}));
  EXPECT_FALSE(index.stored({0, 1001})) << "the push that pays back";
  EXPECT_TRUE(index.stored({0, 1002}));
  EXPECT_EQ(index.stats()->pushed_out.load(), 2u);
  EXPECT_EQ(index.stats()->over_limit.load(), 0u);
  expect_consistent(index);
}

// Identities of one key holder whose sessions go and come back, the index told each time, while
// their entries, relayed by the holder's other session, are the oldest in line: each comes back as
// a kept entry at once, so no push ever meets one and every new node of the flood takes the room of
// one that may go. The index stays at its bound however many rounds the identities cycle.
TEST(CapabilityIndexRoom, IdentitiesWhoseSessionsComeAndGoLeaveTheIndexAtItsBound) {
  constexpr std::size_t kBound = 256;
  constexpr uint64_t G = 0x2;   // a genuine uplink
  constexpr uint64_t F = 0x3;   // the key holder's flooding session
  constexpr uint64_t A = 0xA0;  // its identities, A to A + kRoomLooks - 1
  ManualClock clock;
  CapabilityIndex index(clock, kBound);
  KeptNodes kept{{G, F}};
  index.set_kept(kept.predicate());
  for (uint64_t i = 0; i < kRoomLooks; ++i) {
    kept.nodes.insert(A + i);
    ASSERT_TRUE(index.apply(bare(A + i, 1, kForever), kNoNodeLimit, A + i));
  }
  for (uint64_t n = 0; index.size() < kBound; ++n) ASSERT_TRUE(index.apply(bare(0x10'0000 + n, 1), kNoNodeLimit, G));
  uint64_t made_up = 0x1'0000'0000;
  for (uint64_t round = 0; round < 500; ++round) {
    for (uint64_t i = 0; i < kRoomLooks; ++i) {  // the session goes and a new one comes
      kept.nodes.erase(A + i);
      index.holder_left(A + i);
      kept.nodes.insert(A + i);
      index.holder_joined(A + i);
    }
    ASSERT_EQ(index.apply(bare(made_up++, 1, kForever), kNoNodeLimit, F).value(), ApplyOutcome::Inserted);
    ASSERT_EQ(index.size(), kBound) << round;
  }
  for (uint64_t i = 0; i < kRoomLooks; ++i) EXPECT_TRUE(index.stored({0, A + i})->kept);
  EXPECT_EQ(index.stats()->pushed_out.load(), 500u);
  expect_consistent(index);
}

// The entries a push would take first belong to nodes that gained a session since, but two that may
// go remain: a genuine node another peer brings is taken, past the bound, and the next apply pays
// it back.
TEST(CapabilityIndexRoom, ANewNodeIsTakenWhileEntriesThatMayGoRemain) {
  constexpr uint64_t S = 0x5;
  constexpr uint64_t T = 0x7;
  ManualClock clock;
  CapabilityIndex index(clock, kRoomLooks + 2);
  KeptNodes kept;
  index.set_kept(kept.predicate());
  for (uint64_t n = 1; n <= kRoomLooks + 2; ++n) ASSERT_TRUE(index.apply(bare(n, 1), kNoNodeLimit, S));
  for (uint64_t n = 1; n <= kRoomLooks; ++n) kept.nodes.insert(n);
  EXPECT_EQ(index.apply(bare(1001, 1), kNoNodeLimit, T).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.size(), kRoomLooks + 3);
  EXPECT_EQ(index.apply(bare(1002, 1), kNoNodeLimit, T).value(), ApplyOutcome::Inserted);
  EXPECT_EQ(index.size(), kRoomLooks + 2);
  EXPECT_EQ(nodes_held(index, 0), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 1001, 1002}));
  EXPECT_EQ(index.stats()->over_limit.load(), 0u);
  expect_consistent(index);
}

// A flooding peer relays nodes that then gain sessions (each a holder of the mesh key) and go silent
// again while their entries stay, cycle after cycle: each cycle takes an entry past the bound, and
// the flood's next applies pay it back, so the index returns to its bound.
TEST(CapabilityIndexRoom, EntriesTakenPastTheBoundDrainAgain) {
  constexpr std::size_t kBound = 32;
  constexpr uint64_t S = 0x5;
  ManualClock clock;
  CapabilityIndex index(clock, kBound);
  KeptNodes kept;
  index.set_kept(kept.predicate());
  uint64_t made = 1;
  for (; made <= kBound; ++made) ASSERT_TRUE(index.apply(bare(made, 1, kForever), kNoNodeLimit, S));
  for (uint64_t cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    // The next kRoomLooks in S's share gain sessions, and so does a new node, which announces.
    {
      std::shared_lock l(index.table()->lock);
      const auto& share = index.table()->room.shared.shares.at(S).entries;
      for (auto it = share.begin(); it != share.end() && kept.nodes.size() < kRoomLooks; ++it) {
        kept.nodes.insert(it->second.node_id);
      }
    }
    const uint64_t k = 0x9000 + cycle;
    kept.nodes.insert(k);
    ASSERT_EQ(index.apply(bare(k, 1, kForever), kNoNodeLimit, k).value(), ApplyOutcome::Inserted);
    EXPECT_EQ(index.size(), kBound + 1);
    // All go silent and live on; the flood goes on.
    const std::set<uint64_t> silent = std::exchange(kept.nodes, {});
    for (const uint64_t node : silent) index.holder_left(node);
    for (int i = 0; i < 2 * static_cast<int>(kRoomLooks + 1); ++i) {
      ASSERT_EQ(index.apply(bare(made++, 1, kForever), kNoNodeLimit, S).value(), ApplyOutcome::Inserted);
    }
    EXPECT_EQ(index.size(), kBound);
    expect_consistent(index);
  }
  EXPECT_EQ(index.stats()->over_limit.load(), 0u);
  {
    std::shared_lock l(index.table()->lock);
    EXPECT_EQ(index.table()->room.shared.entries, kBound) << "every node kept once is in the shared room again";
  }
}

// Kept nodes' fold entries share a room of half the bound by node: below it a fold entry takes room
// from the shared room; at it, one of a node holding fewer takes the place of the oldest of the node
// holding the most, and one of a node holding as many, less one, is refused. The nodes a session
// peer relays keep the rest. A node whose session ended has its fold entries moved to the shared
// room, in its own share, where they are the first to go.
TEST(CapabilityIndexRoom, KeptNodesFoldEntriesShareHalfTheRoomByNode) {
  constexpr uint64_t H = 0x7;  // a session peer that relays genuine nodes
  constexpr uint64_t P = 0x200;
  constexpr uint64_t Q = 0x300;
  ManualClock clock;
  CapabilityIndex index(clock, 8);
  ASSERT_EQ(index.fold_room(), 4u);
  KeptNodes kept{{H, P, Q}};
  index.set_kept(kept.predicate());
  const auto fold = [&](uint64_t node, uint64_t subject, uint64_t version = 1) {
    return index.apply(bare(node, version, 300, subject), 1024).value();
  };
  for (uint64_t n = 101; n <= 104; ++n) ASSERT_TRUE(index.apply(bare(n, 1), kNoNodeLimit, H));
  for (uint64_t subject = 1; subject <= 4; ++subject) EXPECT_EQ(fold(P, subject), ApplyOutcome::Inserted);
  EXPECT_EQ(index.size(), 8u);
  struct Case {
    const char* name;
    uint64_t node;
    uint64_t subject;
    ApplyOutcome outcome;
    std::optional<CapabilityEntryKey> pushed_out;
  };
  const Case cases[] = {
      {"P holds the whole fold room", P, 5, ApplyOutcome::Full, {}},
      {"Q holds none: P's oldest goes", Q, 1, ApplyOutcome::Inserted, CapabilityEntryKey{1, P}},
      {"Q holds 1, P 3", Q, 2, ApplyOutcome::Inserted, CapabilityEntryKey{2, P}},
      {"Q holds 2, P 2", Q, 3, ApplyOutcome::Full, {}},
      {"P holds 2, Q 2", P, 6, ApplyOutcome::Full, {}},
  };
  std::vector<CapabilityEntryKey> gone;
  index.set_pushed_out_hook([&](const CapabilityEntryKey& key, uint64_t) { gone.push_back(key); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gone.clear();
    EXPECT_EQ(fold(c.node, c.subject), c.outcome);
    EXPECT_EQ(gone, c.pushed_out ? std::vector{*c.pushed_out} : std::vector<CapabilityEntryKey>{});
    EXPECT_EQ(index.size(), 8u);
  }
  EXPECT_EQ(nodes_held(index), range(101, 104)) << "the relayed nodes keep the other half";
  EXPECT_EQ(index.stats()->over_limit.load(), 3u);
  EXPECT_EQ(fold(P, 3, 2), ApplyOutcome::Updated) << "a held one is updated at the limit";
  expect_consistent(index);

  // P's session ends and the index is told: its fold entries move to the shared room, in its own
  // share, which is in the departed pool; they are the first to make room, and Q takes the fold
  // room they leave.
  kept.nodes.erase(P);
  index.holder_left(P);
  {
    std::shared_lock l(index.table()->lock);
    EXPECT_EQ(index.table()->room.folds.entries, 2u);
    EXPECT_EQ(index.table()->room.shared.held_by(P), 2u);
    EXPECT_TRUE(index.table()->room.shared.shares.at(P).departed);
  }
  EXPECT_FALSE(index.stored({4, P})->kept);
  expect_consistent(index);
  EXPECT_EQ(fold(Q, 3), ApplyOutcome::Inserted);
  EXPECT_FALSE(index.stored({3, P})) << "placed first as P's share moved";
  EXPECT_EQ(fold(Q, 4), ApplyOutcome::Inserted);
  EXPECT_FALSE(index.stored({4, P}));
  EXPECT_EQ(index.size(), 8u);
  EXPECT_EQ(nodes_held(index), range(101, 104));
  expect_consistent(index);
}

// At the real bound, 64 session peers of one holder of the mesh key each publish the most fold
// entries a publisher may hold (together the whole bound), beside a flood of relayed nodes: they
// share half the index, evenly; the nodes an honest session peer relays stay, a new one is taken,
// and so is a late publisher's first few.
TEST(CapabilityIndexRoom, SixtyFourFoldPublishersShareHalfTheIndexAndLockNoRelayedNodeOut) {
  constexpr uint64_t H = 0x7;  // an honest session peer
  constexpr uint64_t S = 0x5;  // a flooding one
  constexpr uint64_t kPerPublisher = 1024;
  constexpr uint64_t kPublishers = kCapabilityIndexMaxEntries / kPerPublisher;
  ManualClock clock;
  CapabilityIndex index(clock);
  KeptNodes kept{{H, S}};
  index.set_kept(kept.predicate());
  for (uint64_t g = 1; g <= 1000; ++g) ASSERT_TRUE(index.apply(bare(0x10'0000 + g, 1), kNoNodeLimit, H));
  for (uint64_t n = 1; index.size() < kCapabilityIndexMaxEntries; ++n) {
    ASSERT_TRUE(index.apply(bare(0x20'0000 + n, 1, kForever), kNoNodeLimit, S));
  }
  for (uint64_t p = 1; p <= kPublishers; ++p) {
    kept.nodes.insert(0xF000'0000 + p);
    for (uint64_t subject = 1; subject <= kPerPublisher; ++subject) {
      ASSERT_TRUE(index.apply(bare(0xF000'0000 + p, 1, 3600, subject), kPerPublisher));
    }
  }
  EXPECT_EQ(index.size(), kCapabilityIndexMaxEntries);
  std::size_t least = kPerPublisher;
  std::size_t most = 0;
  {
    std::shared_lock l(index.table()->lock);
    const CapabilityFairRoom& folds = index.table()->room.folds;
    EXPECT_EQ(folds.entries, kCapabilityIndexMaxEntries / 2);
    for (uint64_t p = 1; p <= kPublishers; ++p) {
      least = std::min(least, folds.held_by(0xF000'0000 + p));
      most = std::max(most, folds.held_by(0xF000'0000 + p));
    }
  }
  EXPECT_LE(most - least, 1u) << least << " to " << most;
  std::size_t genuine = 0;
  for (uint64_t g = 1; g <= 1000; ++g) genuine += index.stored({0, 0x10'0000 + g}).has_value();
  EXPECT_EQ(genuine, 1000u);
  EXPECT_EQ(index.apply(bare(0x10'0000 + 1001, 1), kNoNodeLimit, H).value(), ApplyOutcome::Inserted);
  kept.nodes.insert(0xF000'0000 + kPublishers + 1);
  for (uint64_t subject = 1; subject <= 3; ++subject) {
    EXPECT_EQ(index.apply(bare(0xF000'0000 + kPublishers + 1, 1, 3600, subject), kPerPublisher).value(),
              ApplyOutcome::Inserted);
  }
  EXPECT_EQ(index.size(), kCapabilityIndexMaxEntries);
  expect_consistent(index);
}

// Entries pushed out leave every map and order: their tags and derived keys, their node, their
// expiry; the sweeper then removes only what is due.
TEST(CapabilityIndexRoom, APushedOutEntryLeavesPostingsNodesAndExpiryAsRemovalDoes) {
  ManualClock clock;
  CapabilityIndex index(clock, 2);
  ASSERT_TRUE(index.apply(entry(1, 1, {"software.model.0.id=llama", "scope:region:eu", "a"}, 10), kNoNodeLimit, 9));
  ASSERT_TRUE(index.apply(entry(2, 1, {"a"}, 20), kNoNodeLimit, 9));
  ASSERT_TRUE(index.apply(entry(3, 1, {"b"}, 30), kNoNodeLimit, 9));
  EXPECT_TRUE(index.posted(PostingMap::Derived, "model:llama").empty());
  EXPECT_TRUE(index.posted(PostingMap::Region, "eu").empty());
  EXPECT_EQ(index.posted(PostingMap::Tag, "a"), keys({2}));
  EXPECT_EQ(index.posted(PostingMap::Tag, "b"), keys({3}));
  {
    std::shared_lock l(index.table()->lock);
    EXPECT_FALSE(index.table()->nodes.contains(1));
  }
  clock.advance(10s);
  EXPECT_EQ(index.sweep_expired(clock.now()), 0u);
  clock.advance(10s);
  EXPECT_EQ(index.sweep_expired(clock.now()), 1u);
  EXPECT_EQ(index.stats()->expired.load(), 1u);
  EXPECT_EQ(index.stats()->pushed_out.load(), 1u);
  expect_consistent(index);
}

// Floods of the index at its bound, scaled down 64 times from the real one (1,024 entries; 625
// genuine nodes stand for 40,000, 156 for 10,000): the proportions are those that show each case.
// A genuine session peer G relays `genuine` nodes, each announcing a new version every 150 s with a
// ttl of 300 s (a node at default options), spread over the period; flooders send nodes of their
// own making with the longest ttl there is, 1,024 a period between them, all at once (each a
// session peer throughout) or one after another (each session gone, and the index told, once it
// has flooded). G announces itself every period too, and this node once, with the longest ttl (its
// entry is never renewed). The sweeper runs every 15 s of the manual clock.
struct FloodCase {
  const char* name;
  uint64_t genuine;   // nodes G relays
  uint64_t flooders;  // peers that flood
  bool in_turn;       // one after another, or all at once
  bool goes_on;       // to the end of the run (40 minutes), or for two periods only
  // Flooding on: the genuine nodes held at every period's end, from the second on. Stopped: all are
  // held at every period's end from within the hour of the flood's last copy on.
  uint64_t least_held;
};

struct FloodRun {
  std::vector<std::size_t> held;  // genuine nodes held at each period's end
  std::vector<MonoTime> ends;     // when each period ended
  MonoTime last_copy{};           // when the flood's last copy came
};

constexpr std::size_t kFloodBound = 1'024;
constexpr Nanos kPeriod = 150s;  // a node's announcement interval at default options
constexpr int kSlices = 10;

FloodRun run_flood(const FloodCase& c, uint64_t periods, uint64_t flood_periods) {
  constexpr uint64_t kSelf = 0x1;
  constexpr uint64_t G = 0x2;
  constexpr uint64_t kFlooder = 0x100'0000;    // the flooders' node ids, from here
  constexpr uint64_t kGenuine = 0x200'0000;    // G's nodes
  constexpr uint64_t kMadeUp = 0x1'0000'0000;  // the flood's
  ManualClock clock;
  CapabilityIndex index(clock, kFloodBound);
  KeptNodes kept{{kSelf, G}};
  index.set_kept(kept.predicate());
  const uint64_t flood_total = flood_periods * kFloodBound;
  const uint64_t flood_slices = flood_periods * kSlices;
  if (!c.in_turn) {
    for (uint64_t f = 0; f < c.flooders; ++f) kept.nodes.insert(kFlooder + f);
  }
  std::optional<uint64_t> flooding;  // in turn: the flooder whose session stands
  const auto session_ends = [&] {
    if (!flooding) return;
    kept.nodes.erase(*flooding);
    index.holder_left(*flooding);
    flooding.reset();
  };
  FloodRun run;
  uint64_t sent = 0;
  for (uint64_t p = 0; p < periods; ++p) {
    if (p == 0) {
      EXPECT_TRUE(index.apply(bare(kSelf, 1, kForever)));
    }
    EXPECT_TRUE(index.apply(bare(G, p + 1), kNoNodeLimit, G));
    for (uint64_t s = 0; s < kSlices; ++s) {
      for (uint64_t j = s * c.genuine / kSlices; j < (s + 1) * c.genuine / kSlices; ++j) {
        EXPECT_TRUE(index.apply(bare(kGenuine + j, p + 1), kNoNodeLimit, G));
      }
      const uint64_t slice = p * kSlices + s;
      for (; slice < flood_slices && sent < (slice + 1) * flood_total / flood_slices; ++sent) {
        const uint64_t f = kFlooder + (c.in_turn ? sent * c.flooders / flood_total : sent % c.flooders);
        if (c.in_turn && flooding != f) {
          session_ends();
          kept.nodes.insert(f);
          flooding = f;
        }
        EXPECT_EQ(index.apply(bare(kMadeUp + sent, 1, kForever), kNoNodeLimit, f).value(), ApplyOutcome::Inserted);
        run.last_copy = clock.now();
      }
      if (sent == flood_total) session_ends();
      clock.advance(kPeriod / kSlices);
      while (index.sweep_expired(clock.now()) > 0) {
      }
    }
    std::size_t genuine = 0;
    for (uint64_t j = 0; j < c.genuine; ++j) genuine += index.stored({0, kGenuine + j}).has_value();
    run.held.push_back(genuine);
    run.ends.push_back(clock.now());
    EXPECT_TRUE(index.stored({0, kSelf})) << "this node's own entry, period " << p;
    EXPECT_TRUE(index.stored({0, G})) << "a session peer's, period " << p;
  }
  EXPECT_EQ(index.size(), kFloodBound);
  EXPECT_EQ(index.stats()->over_limit.load(), 0u);
  expect_consistent(index);
  return run;
}

TEST(CapabilityIndexRoom, AFloodLeavesNothingBehindOnceItStopsAndWhileItGoesOnEachSessionPeerKeepsItsShare) {
  constexpr uint64_t kRoom = kFloodBound - 2;  // less this node's and G's own entries
  const FloodCase cases[] = {
      {"one session peer floods, then stops", 625, 1, false, false, 625},
      {"four session peers flood at once, then stop", 625, 4, false, false, 625},
      {"64 peers flood one after another, each session gone once it flooded, then stop", 625, 64, true, false, 625},
      {"1,024 peers flood one after another and go on", 156, 1'024, true, true, 156},
      {"1,024 peers flood one after another and go on, G relaying more than a third", 625, 1'024, true, true,
       kRoom / 3},
      {"four session peers flood at once and go on", 156, 4, false, true, 156},
      {"four session peers flood at once and go on, G relaying more than a fifth", 625, 4, false, true, kRoom / 5},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t flood_periods = c.goes_on ? 16 : 2;
    const uint64_t periods = c.goes_on ? 16 : flood_periods + 26;
    const FloodRun run = run_flood(c, periods, flood_periods);
    for (std::size_t p = 0; p < run.held.size(); ++p) {
      SCOPED_TRACE(p);
      if (c.goes_on) {
        if (p > 0) {
          EXPECT_GE(run.held[p], c.least_held);
        }
      } else if (run.ends[p] + kPeriod > run.last_copy + 1h) {
        EXPECT_EQ(run.held[p], c.least_held) << "the hour after the flood's last copy";
      }
    }
  }
}

// The node-left hook hears of a node once its last entry is pushed out or expires, never while it
// holds another entry, and not of a removal (whose caller acts itself).
TEST(CapabilityIndexRoom, TheNodeLeftHookHearsOfANodeWhoseLastEntryWentByPushOrExpiry) {
  ManualClock clock;
  CapabilityIndex index(clock, 3);
  std::vector<uint64_t> left;
  index.set_node_left_hook([&](uint64_t node) { left.push_back(node); });
  ASSERT_TRUE(index.apply(bare(1, 1, 10), kNoNodeLimit, 9));
  ASSERT_TRUE(index.apply(bare(1, 1, 10, 7), kNoNodeLimit, 9));  // node 1 holds two entries
  ASSERT_TRUE(index.apply(bare(2, 1, 100), kNoNodeLimit, 9));
  ASSERT_TRUE(index.apply(bare(3, 1, 100), kNoNodeLimit, 9));  // pushes out node 1's first
  EXPECT_TRUE(left.empty()) << "node 1 still holds an entry";
  ASSERT_TRUE(index.apply(bare(4, 1, 100), kNoNodeLimit, 9));  // and its second
  EXPECT_EQ(left, std::vector<uint64_t>{1});
  clock.advance(100s);
  EXPECT_EQ(index.sweep_expired(clock.now()), 3u);
  std::sort(left.begin() + 1, left.end());
  EXPECT_EQ(left, (std::vector<uint64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(index.apply(bare(5, 1), kNoNodeLimit, 9));
  EXPECT_EQ(index.remove_node(5), 1u);
  EXPECT_EQ(left.size(), 4u) << "a removal is its caller's to act on";
}

TEST(CapabilityIndexSweep, ATickLooksOnlyAtTheDueEntriesAndTheFirstNotDue) {
  ManualClock clock;
  CapabilityIndex index(clock);
  // The index at its bound: 10 entries due in 5 s, one updated away from an early expiry, the rest
  // due in 300 s.
  for (uint64_t n = 1; n <= kCapabilityIndexMaxEntries; ++n) {
    ASSERT_TRUE(index.apply(bare(n, 1, n <= 10 ? 5 : n == 11 ? 1 : 300)));
  }
  ASSERT_EQ(index.apply(bare(11, 2, 600)).value(), ApplyOutcome::Updated);
  const auto looked_at = [&] { return index.stats()->sweep_looked_at.load(); };

  EXPECT_EQ(index.sweep_expired(clock.now()), 0u);
  EXPECT_EQ(looked_at(), 1u) << "nothing due: the soonest entry only";
  clock.advance(5s);
  EXPECT_EQ(index.sweep_expired(clock.now()), 10u);
  EXPECT_EQ(looked_at(), 1u + 11u);
  for (uint64_t n = 1; n <= 10; ++n) EXPECT_FALSE(index.stored({0, n}));
  EXPECT_TRUE(index.stored({0, 11})) << "its update moved its expiry";
  EXPECT_EQ(index.size(), kCapabilityIndexMaxEntries - 10);

  // More due than a pass takes: the soonest go first, 1024 looked at.
  clock.advance(295s);
  const uint64_t before = looked_at();
  EXPECT_EQ(index.sweep_expired(clock.now()), kCapabilitySweepBatch);
  EXPECT_EQ(looked_at() - before, kCapabilitySweepBatch);
  EXPECT_TRUE(index.stored({0, 11}));
}

TEST(CapabilityIndexPostings, TextsSharingABucketOfTheStandardHashSpreadOverTheKeyedMaps) {
  TextPostings map;
  map.reserve(1024);
  const std::size_t buckets = map.bucket_count();
  // Texts a sender could pick so that the standard string hash puts them all in bucket 0.
  std::vector<std::string> texts;
  const std::hash<std::string_view> standard;
  for (uint64_t n = 0; texts.size() < 256; ++n) {
    std::string text = "t" + std::to_string(n);
    if (standard(text) % buckets == 0) texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) map[text].insert(CapabilityEntryKey{0, 1});
  ASSERT_EQ(map.bucket_count(), buckets);
  std::size_t fullest = 0;
  for (std::size_t b = 0; b < buckets; ++b) fullest = std::max(fullest, map.bucket_size(b));
  EXPECT_LE(fullest, 8u);

  // The index's answers are those of the texts themselves.
  CapabilityIndex index;
  ASSERT_TRUE(index.apply(entry(1, 1, {texts[0], texts[1]})));
  ASSERT_TRUE(index.apply(entry(2, 1, {texts[1]})));
  EXPECT_EQ(index.posted(PostingMap::Tag, texts[0]), keys({1}));
  EXPECT_EQ(index.posted(PostingMap::Tag, texts[1]), keys({1, 2}));
  EXPECT_TRUE(index.posted(PostingMap::Tag, texts[2]).empty());
}

}  // namespace
}  // namespace qel::behavior
