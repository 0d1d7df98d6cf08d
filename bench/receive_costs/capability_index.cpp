// The capability index under an accepted 0x0C00 announcement: its apply for a new node (with the
// index at its bound, filled by one flooding session peer, where the node takes the room of the
// flood's oldest entry, and one below it, where it goes in and is removed again), for a new node
// at the bound taking the room of an entry not renewed for 30 minutes, or of one brought by a peer
// that holds no session any more, for a new node when the index also holds the entries of as many
// kept nodes (session peers) as the node holds sessions, for a new version of a node the index
// holds, for a node that holds fold entries besides its announcement, for a session peer's new
// fold entry with the fold room at its limit, and for tag texts that all land in one bucket of the
// standard string hash; the expiry sweeper's tick (every 500 ms) over a full index with nothing
// due; and the index told that a peer holds no session any more, as the node removes its session.
//
// Every fixture is one index on a manual clock that does not move; the entries are made as the
// receive path makes them (from an announcement), untimed.

#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::bench {
namespace {

using behavior::CapabilityEntry;
using behavior::CapabilityIndex;

constexpr uint64_t kBound = behavior::kCapabilityIndexMaxEntries;
constexpr uint64_t kFilled = 0x1'0000'0000;  // node ids of the entries a fixture starts with
constexpr uint64_t kNew = 0x2'0000'0000;     // node ids of the entries the runs apply
constexpr uint64_t kFoldEntries = 1'024;     // a publisher's fold entries at most
constexpr uint64_t kSessions = 16'384;       // the sessions a node holds at most
constexpr uint64_t kFlooder = 0x5;           // the session peer that relays every entry a fixture makes
constexpr uint64_t kCollidingTexts = 4'096;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "capability index bench: %s\n", what);
    std::abort();
  }
}

// A relayed announcement's entry, as the receive path makes it.
CapabilityEntry announced(uint64_t node, uint64_t version) {
  CapabilityEntry e;
  e.node_id = node;
  e.version = version;
  e.timestamp_us = 1'767'225'600'000'000ull;
  e.ttl_secs = 600;
  e.tags = {"hardware.memory_gb=64", "nat:open", "scope:region:eu", "software.os=linux"};
  e.region = "eu";
  e.hardware = behavior::HardwareSummary{std::nullopt, 64, std::nullopt, 0};
  e.metadata = {{"region", "eu-west-1"}};
  e.signed_announcement = true;
  return e;
}

// Whether a node is kept: the flooding peer holds a session.
bool flooder_kept(uint64_t node) { return node == kFlooder; }

struct Index {
  explicit Index(std::size_t bound = kBound) : index(clock, bound) { index.set_kept(flooder_kept); }
  ManualClock clock;
  CapabilityIndex index;

  // `count` entries of other nodes, all relayed by one peer.
  void fill(uint64_t count) {
    for (uint64_t n = 0; n < count; ++n) {
      check(index.apply(announced(kFilled + n, 1), behavior::kNoNodeLimit, kFlooder).ok(), "fill");
    }
  }
};

// A new node's announcement each run from the peer that filled the index, the index holding
// `entries` others: at the bound each takes the room of the entry that peer brought longest ago
// (the index stays at its bound); below it, the runs' entries are removed again, untimed.
struct NewNode : Index, CostFixture {
  explicit NewNode(uint64_t entries) : at_bound(entries >= kBound) { fill(entries); }
  void rearm(uint64_t runs) override {
    if (!at_bound) {
      for (uint64_t n = first; n < next; ++n) (void)index.remove_node(n);
    }
    first = next;
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) batch.push_back(announced(next++, 1));
    at = 0;
  }
  void run(uint64_t) override {
    check(index.apply(std::move(batch[at++]), behavior::kNoNodeLimit, kFlooder).value() ==
              behavior::ApplyOutcome::Inserted,
          "a new node goes in");
  }
  bool at_bound;
  uint64_t first = kNew;
  uint64_t next = kNew;
  std::vector<CapabilityEntry> batch;
  size_t at = 0;
};

// The same at the bound, the index holding the entries of `entries` kept nodes (this node's
// session peers, which never make room) besides the flood.
struct NewNodeBesideKept : NewNode {
  explicit NewNodeBesideKept(uint64_t entries) : NewNode(0) {
    index.set_kept([](uint64_t node) { return flooder_kept(node) || (node >= kKept && node < kKept + kSessions); });
    for (uint64_t n = 0; n < entries; ++n) {
      check(index.apply(announced(kKept + n, 1), behavior::kNoNodeLimit, kKept + n).ok(), "kept");
    }
    fill(kBound - entries);
    at_bound = true;
  }
  static constexpr uint64_t kKept = 0x3'0000'0000;
};

// A new node's announcement each run, taken in and removed again (both timed), the index holding
// `entries` - 1 others: each run is an insert that brings the index to `entries`.
struct NewNodeBelowBound : Index, CostFixture {
  explicit NewNodeBelowBound(uint64_t entries) { fill(entries > 0 ? entries - 1 : 0); }
  void rearm(uint64_t runs) override {
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) batch.push_back(announced(next++, 1));
    at = 0;
  }
  void run(uint64_t) override {
    const uint64_t node = batch[at].node_id;
    check(index.apply(std::move(batch[at++])).value() == behavior::ApplyOutcome::Inserted, "room for one");
    (void)index.remove_node(node);
  }
  uint64_t next = kNew;
  std::vector<CapabilityEntry> batch;
  size_t at = 0;
};

// Runs that each take the room of another entry with a new one (`newcomer`, applied by `take`),
// the index at its bound: untimed before each batch, the runs' entries go and the ones they
// pushed out come back (`restore`).
struct TakesRoom : Index, CostFixture {
  TakesRoom(std::size_t bound, uint64_t first) : Index(bound), first(first), next(first) {
    index.set_pushed_out_hook([this](const behavior::CapabilityEntryKey& key, uint64_t) { gone.push_back(key); });
  }
  virtual CapabilityEntry newcomer(uint64_t node) const { return announced(node, 1); }
  virtual behavior::ApplyOutcome take(CapabilityEntry e) {
    return index.apply(std::move(e), behavior::kNoNodeLimit, kFlooder).value();
  }
  virtual void restore(const behavior::CapabilityEntryKey& key) = 0;
  void rearm(uint64_t runs) override {
    for (uint64_t n = first; n < next; ++n) (void)index.remove_node(n);
    for (const behavior::CapabilityEntryKey& key : std::exchange(gone, {})) restore(key);
    next = first;
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) batch.push_back(newcomer(next++));
    at = 0;
  }
  void run(uint64_t) override {
    check(take(std::move(batch[at++])) == behavior::ApplyOutcome::Inserted, "a newcomer takes another's room");
  }
  const uint64_t first;
  uint64_t next;
  std::vector<behavior::CapabilityEntryKey> gone;
  std::vector<CapabilityEntry> batch;
  size_t at = 0;
};

// A new node's announcement each run from the flooding session peer, the index at its bound, of
// which `entries` (at least a batch's worth) were put in more than 30 minutes before, the rest
// since: each takes the room of the one renewed longest ago. What it pushed out comes back as it
// was put in (the clock set back for it). A batch takes at most as many as the fewest stale
// entries.
struct NewNodeBesideStale : TakesRoom {
  explicit NewNodeBesideStale(uint64_t entries) : TakesRoom(kBound, kNew) {
    const uint64_t stale = std::max(entries, kFoldEntries);
    fill(stale);
    clock.advance(kStale);
    for (uint64_t n = stale; n < kBound; ++n) {
      check(index.apply(announced(kFilled + n, 1), behavior::kNoNodeLimit, kFlooder).ok(), "fresh");
    }
  }
  void restore(const behavior::CapabilityEntryKey& key) override {
    const MonoTime now = clock.now();
    clock.set_now(now - kStale);
    check(index.apply(announced(key.node_id, 1), behavior::kNoNodeLimit, kFlooder).ok(), "stale again");
    clock.set_now(now);
  }
  static constexpr Nanos kStale = behavior::kCapabilityStaleAfter + std::chrono::minutes(1);
};

// A new node's announcement each run from the flooding session peer, the index at its bound filled
// by `entries` peers that hold no session any more (the departed pool: a share each, one peer
// holding the whole index in the smallest figure): each takes the room of the pool's oldest entry.
// A batch takes at most a quarter of the pool.
struct NewNodeBesideDeparted : TakesRoom {
  explicit NewNodeBesideDeparted(uint64_t entries) : TakesRoom(kBound, kNew), peers(std::max<uint64_t>(entries, 1)) {
    for (uint64_t n = 0; n < kBound; ++n) restore({0, kFilled + n});
  }
  // The entry, brought by its departed peer.
  void restore(const behavior::CapabilityEntryKey& key) override {
    const uint64_t peer = kDeparted + (key.node_id - kFilled) % peers;
    check(index.apply(announced(key.node_id, 1), behavior::kNoNodeLimit, peer).value() ==
              behavior::ApplyOutcome::Inserted,
          "a departed peer's entry");
  }
  static constexpr uint64_t kDeparted = 0x6'0000'0000;
  const uint64_t peers;
};

// The index told, each run, that one more of 64 session peers holds no session any more, each
// having brought `entries` / 64 entries (at least one): its share joins the departed pool. Untimed
// before each batch, the peers hold sessions again and each brings one more entry, which takes its
// share out of the pool, and that entry goes again (the index's bound leaves room for it).
struct PeerLeft : Index, CostFixture {
  explicit PeerLeft(uint64_t entries) : Index(2 * kBound) {
    index.set_kept([this](uint64_t node) {
      return node >= kPeers && node < kPeers + kLeaving && present[node - kPeers];
    });
    present.fill(true);
    const uint64_t each = std::max<uint64_t>(entries / kLeaving, 1);
    for (uint64_t n = 0; n < each * kLeaving; ++n) {
      check(index.apply(announced(kFilled + n, 1), behavior::kNoNodeLimit, kPeers + n % kLeaving).ok(), "fill");
    }
  }
  void rearm(uint64_t) override {
    present.fill(true);
    for (uint64_t p = 0; p < kLeaving; ++p) {
      check(index.apply(announced(kNew, version++), behavior::kNoNodeLimit, kPeers + p).ok(), "back");
      (void)index.remove_node(kNew);
    }
  }
  void run(uint64_t i) override {
    present[i % kLeaving] = false;
    index.holder_left(kPeers + i % kLeaving);
  }
  static constexpr uint64_t kPeers = 0x7'0000'0000;
  static constexpr uint64_t kLeaving = 64;
  std::array<bool, kLeaving> present{};
  uint64_t version = 1;
};

// A new version of one node's announcement each run.
struct Versions : Index, CostFixture {
  void rearm(uint64_t runs) override {
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) batch.push_back(announced(kNew, version++));
    at = 0;
  }
  void run(uint64_t) override { (void)index.apply(std::move(batch[at++])); }
  uint64_t version = 1;
  std::vector<CapabilityEntry> batch;
  size_t at = 0;
};

// The index holding `entries` others.
struct NewVersion : Versions {
  explicit NewVersion(uint64_t entries) {
    fill(entries);
    check(index.apply(announced(kNew, version++)).ok(), "first version");
  }
};

// The node holding `entries` fold entries (other scopes) taken in before its announcement.
struct FoldedNode : Versions {
  explicit FoldedNode(uint64_t entries) {
    for (uint64_t s = 1; s <= entries; ++s) {
      CapabilityEntry folded = announced(kNew, 1);
      folded.scope = s;
      check(index.apply(std::move(folded)).ok(), "fold entry");
    }
    check(index.apply(announced(kNew, version++)).ok(), "first version");
  }
};

// Tag texts a sender chose so that the standard library's string hash puts them all in one bucket
// of a map holding `count` texts: each has a hash that is a multiple of that map's bucket count.
std::vector<std::string> colliding_texts(uint64_t count) {
  std::unordered_map<std::string, int> sizing;
  for (uint64_t n = 0; n < count; ++n) sizing.emplace(std::to_string(n), 0);
  const size_t buckets = sizing.bucket_count();
  std::vector<std::string> out;
  const std::hash<std::string_view> hash;
  char text[24];
  for (uint64_t n = 0; out.size() < count; ++n) {
    const int len = std::snprintf(text, sizeof text, "x%llx", static_cast<unsigned long long>(n));
    if (hash(std::string_view(text, static_cast<size_t>(len))) % buckets == 0) out.emplace_back(text, len);
  }
  return out;
}

// A new node's announcement each run whose 8 tag texts are the first 8 of `entries` texts that
// collide as above (all taken in before, 16 to an entry); with none, 8 texts of its own.
struct CollidingTags : Index, CostFixture {
  explicit CollidingTags(uint64_t entries) {
    texts = entries > 0 ? colliding_texts(entries) : std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"};
    for (uint64_t at = 0; entries > 0 && at < texts.size(); at += 16) {
      CapabilityEntry e = announced(kFilled + at, 1);
      e.tags.assign(texts.begin() + static_cast<std::ptrdiff_t>(at),
                    texts.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at + 16, texts.size())));
      e.region.reset();
      e.hardware.reset();
      check(index.apply(std::move(e)).ok(), "colliding entry");
    }
    texts.resize(8);
  }
  void rearm(uint64_t runs) override {
    for (uint64_t n = first; n < next; ++n) (void)index.remove_node(n);
    first = next;
    batch.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      CapabilityEntry e = announced(next++, 1);
      e.tags = texts;
      e.region.reset();
      e.hardware.reset();
      batch.push_back(std::move(e));
    }
    at = 0;
  }
  void run(uint64_t) override { (void)index.apply(std::move(batch[at++])); }
  std::vector<std::string> texts;
  uint64_t first = kNew;
  uint64_t next = kNew;
  std::vector<CapabilityEntry> batch;
  size_t at = 0;
};

// A session peer's new fold entry each run, the fold room (half the index) at its limit, held by
// publishers of `kFoldEntries` each (one publisher below that), the rest of the index filled by a
// flood: each run takes the place of the oldest fold entry of the publisher holding the most, for
// a newcomer publisher of its own. `entries` is the fold room's limit (the index twice as large).
// Untimed before each batch, the newcomers' entries go and the ones they pushed out come back.
struct FoldAtLimit : TakesRoom {
  explicit FoldAtLimit(uint64_t entries) : TakesRoom(2 * entries, kNewcomers) {
    index.set_kept([](uint64_t node) { return flooder_kept(node) || node >= kPublishers; });
    for (uint64_t n = 0; n < entries; ++n) restore({1 + n % kFoldEntries, kPublishers + n / kFoldEntries});
    for (uint64_t n = 0; index.size() < index.max_entries(); ++n) {
      check(index.apply(announced(kFilled + n, 1), behavior::kNoNodeLimit, kFlooder).ok(), "fill");
    }
  }
  CapabilityEntry newcomer(uint64_t node) const override { return folded({1, node}); }
  behavior::ApplyOutcome take(CapabilityEntry e) override { return index.apply(std::move(e), kFoldEntries).value(); }
  void restore(const behavior::CapabilityEntryKey& key) override {
    check(index.apply(folded(key)).value() == behavior::ApplyOutcome::Inserted, "fold entry");
  }
  static CapabilityEntry folded(const behavior::CapabilityEntryKey& key) {
    CapabilityEntry e = announced(key.node_id, 1);
    e.scope = key.scope;
    e.signed_announcement = false;
    return e;
  }
  static constexpr uint64_t kPublishers = 0x4'0000'0000;
  static constexpr uint64_t kNewcomers = 0x5'0000'0000;
};

// One tick of the expiry sweeper with nothing due, the index holding `entries` entries.
struct SweepNothingDue : Index, CostFixture {
  explicit SweepNothingDue(uint64_t entries) { fill(entries); }
  void run(uint64_t) override { check(index.sweep_expired(clock.now()) == 0, "nothing due"); }
};

template <typename F>
std::function<std::unique_ptr<CostFixture>(uint64_t)> make() {
  return [](uint64_t entries) -> std::unique_ptr<CostFixture> { return std::make_unique<F>(entries); };
}

const RegisterCost kNewNode{
    {"0x0C00 accepted, index apply: a new node", "capability index entries", kBound, make<NewNode>()}};
const RegisterCost kNewNodeBesideStale{{"0x0C00 accepted, index apply: new node at bound",
                                        "entries not renewed for 30 minutes", kBound, make<NewNodeBesideStale>(),
                                        kFoldEntries, kFoldEntries}};
const RegisterCost kNewNodeBesideDeparted{{"0x0C00 accepted, index apply: new node at bound",
                                           "peers holding no session (departed pool)", kBound,
                                           make<NewNodeBesideDeparted>(), 1, kBound / 4}};
const RegisterCost kPeerLeft{{"session removed: index told the peer left", "capability index entries (64 peers')",
                              kBound, make<PeerLeft>(), 64, 64}};
const RegisterCost kNewNodeBesideKept{{"0x0C00 accepted, index apply: new node at bound",
                                       "entries of session peers (kept)", kSessions, make<NewNodeBesideKept>()}};
const RegisterCost kNewNodeBelowBound{{"0x0C00 accepted, index apply+removal: new node",
                                       "capability index entries (one below bound)", kBound, make<NewNodeBelowBound>()}};
const RegisterCost kNewVersion{
    {"0x0C00 accepted, index apply: new version", "capability index entries", kBound, make<NewVersion>()}};
const RegisterCost kFoldedNode{{"0x0C00 accepted, index apply: node with folds", "the node's entries (fold scopes)",
                                kFoldEntries, make<FoldedNode>()}};
const RegisterCost kCollidingTags{{"0x0C00 accepted, index apply: chosen tag texts", "tag texts in one hash bucket",
                                   kCollidingTexts, make<CollidingTags>()}};
// A batch pushes out at most half of what the fold room holds at its smallest (one publisher's).
const RegisterCost kFoldAtLimit{{"fold record accepted, index apply: fold room full", "fold entries of session peers",
                                 kBound / 2, make<FoldAtLimit>(), kFoldEntries, kFoldEntries / 2}};
const RegisterCost kSweep{
    {"capability index sweeper tick, nothing due", "capability index entries", kBound, make<SweepNothingDue>(), 1}};

}  // namespace
}  // namespace qel::bench
