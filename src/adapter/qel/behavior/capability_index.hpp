#pragma once
// The node's capability index: what this node currently knows about the capabilities of each node,
// its own included. One entry per (scope, node id), made from a capability announcement (scope 0)
// or by the daemon runtime's capability fold (the fold's scope), each with an expiry on the
// monotonic clock. Beside the entries, posting sets: for every tag text, every derived key
// ("model:{}", "tool:{}", "gpu:present", "gpu:vendor:{}"), every region and every kind byte, the
// entry keys that carry it. A generation cell advances on every change and wakes its waiters, so
// readers (the peer tag cache) know when to look again.
//
// Entries leave by a newer version (`apply`), by the expiry sweeper (`sweep_expired`, run every
// 500 ms by the task of capability_index_sweeper.hpp, at most 1024 per pass, the soonest due
// first), by removal of their node (`remove_node`, when a peer is lost), and pushed out to make
// room (`apply`, below). `retract_owners` clears owner bindings in place and is the only change
// that leaves posting sets and entries otherwise as they were.
//
// Room. The index holds `max_entries()` entries (kCapabilityIndexMaxEntries). Every entry records
// the peer whose copy made its version (`via`: the session peer that sent an announcement, the
// entry's own node for anything else). A kept node is this node or one it holds a session with, as
// the predicate given to `set_kept` says when one of its entries is applied (or comes up to make
// room, below), or as `holder_joined` is told when it gains a session; its entries stay kept until
// `holder_left` is told that it holds no session. The entries fall in three parts:
//   - a kept node's announcement entry (scope 0) is always taken and never pushed out, one per
//     kept node;
//   - the fold room: a kept node's fold entries (scope other than 0) hold at most half of
//     `max_entries()` (`fold_room()`), shared by their node. Below that half a new one is taken
//     (making room in the shared room, as below, when the index is at its bound). At it, a new
//     fold entry of node X is taken only by pushing out the one placed longest ago of the node
//     that holds the most fold entries (of those with as many, the one whose oldest is oldest),
//     when that node holds more than X would with it; else it is refused (Full, counted in
//     `over_limit`). So no node fills the fold room against others: a node is refused only while
//     it holds at least an even part of the fold room (among the nodes holding fold entries) less
//     one. A newer version of a fold entry held in the shared room moves into the fold room under
//     the same rule, or stays where it is;
//   - the shared room: every other entry, in the share of the peer that brought it. The share of a
//     peer whose session is lost (as the kept predicate says of the peer when it brings an entry,
//     or as `holder_left` is told) is in the departed pool; the whole share leaves the pool when
//     its peer brings an entry holding a session again, or `holder_joined` is told of it. A new
//     entry at the bound takes the room of
//     (counted in `pushed_out`, reported to the hook given to `set_pushed_out_hook`), in this order:
//       1. the entry of the shared room whose version was put in longest ago, when that was more
//          than kCapabilityStaleAfter ago, whoever brought it;
//       2. else the entry of the departed pool brought longest ago;
//       3. else the entry brought longest ago by the peer that brought the most (of those with as
//          many, the one whose first entry is oldest).
//     So entries no one renews hold no room at the bound once they are kCapabilityStaleAfter old,
//     whatever ttl they carry, nor do those of peers whose sessions are lost; and a session peer
//     whose entries are renewed gives up room only while it holds at least as many as each other
//     session peer with a share. A new entry of a node not kept is refused (Full) only when the
//     shared room holds nothing that may go.
//
// `holder_left(peer)`: its share joins the departed pool; unless the peer is kept by then (its lost
// session still stands), its own kept entries go to the shared room (into the shares of the peers
// that brought them). `holder_joined(peer)`, while the peer is kept (it gained a session, or was
// heard again on the one it was found silent on): its share leaves the departed pool, and its
// announcement entry leaves the shared room for good, as a kept one (its fold entries take the
// fold room as they are applied).
//
// Between a session's install and `holder_joined`, a push may still meet the node's announcement
// entry in the shared room: it is kept, not pushed out, and the next is looked at, at most
// `kRoomLooks` per push. When those looks find nothing that may go, the new entry is taken past the
// bound.
//
// Bound: the index holds more than `max_entries()` only by entries taken while nothing could go at
// once (a kept node's announcement entry; a fold entry below the fold room's limit; an entry whose
// push found only entries of nodes kept since), and an apply that makes room while the index is
// over its bound makes room once more. So what was taken past the bound drains by one for every
// apply that makes room while the shared room holds entries, and the index holds at most
// `max_entries()` plus its kept announcement entries plus one for each `kRoomLooks` entries that
// pushes kept (of sessions installed and not yet told) and later applies have not paid back yet.
// Every step of an apply, of `holder_joined`, and of `holder_left` but its walk of the peer's own
// entries, is a bounded number of ordered-set steps, whatever the index holds.
//
// Every map keyed by what a sender chose (node ids, tag texts, derived keys, regions) hashes with
// a SipHash key of its own, so no sender can steer its keys into one bucket.
//
// Locks, in this order only: the entry table's reader/writer lock, then the posting maps' one, then
// the generation cell's. The observer slot has a lock of its own, never taken under the others.
// Statistics are relaxed atomics. Every member function is thread-safe.

#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/behavior/capability_views.hpp"
#include "src/adapter/qel/identity/owner_binding.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::behavior {

inline constexpr std::size_t kCapabilitySweepBatch = 1024;
// The entries the index holds at most, every scope together. Each node announces one entry and the
// route table keeps at most 40,000 origins, so a mesh the node can reach stays well below it (with
// the daemon runtime's fold entries beside them); 65,536 is also how many announcement versions the
// node remembers having seen.
inline constexpr std::size_t kCapabilityIndexMaxEntries = 65'536;
// The lifetime of an entry that carries no ttl.
inline constexpr Nanos kCapabilityDefaultLifetime = std::chrono::seconds(60);
// Entries of kept nodes an apply looks at, at most, while it makes room.
inline constexpr std::size_t kRoomLooks = 8;
// At the bound, an entry of the shared room whose version was put in longer ago than this goes
// first. A node at default options announces a new version every 150 s, so its entry never gets
// this old; a flood that stopped does, and the nodes it kept out are indexed again at their next
// announcement after that.
inline constexpr Nanos kCapabilityStaleAfter = std::chrono::minutes(30);
// `apply` without a limit on the entries one node holds.
inline constexpr std::size_t kNoNodeLimit = static_cast<std::size_t>(-1);

struct CapabilityEntryKey {
  uint64_t scope = 0;
  uint64_t node_id = 0;
  friend bool operator==(const CapabilityEntryKey&, const CapabilityEntryKey&) = default;
  friend auto operator<=>(const CapabilityEntryKey&, const CapabilityEntryKey&) = default;
};

// Keyed: node ids come from outside. Not noexcept, so that the maps keep each element's hash and
// never compute it again (on a rehash or a walk along a bucket).
struct CapabilityEntryKeyHash {
  wire::SipHasher hasher;
  std::size_t operator()(const CapabilityEntryKey& k) const;
};

// What an entry says of the node's hardware; made only when the node has a GPU or a memory figure.
struct HardwareSummary {
  std::optional<std::string> vendor_name;  // with a GPU: its vendor's name ("unknown" when unrecognised)
  std::optional<uint32_t> memory_gb;       // when not 0
  std::optional<uint32_t> total_vram_gb;   // with a GPU
  uint8_t gpu_count = 0;
  friend bool operator==(const HardwareSummary&, const HardwareSummary&) = default;

  static std::optional<HardwareSummary> of(const HardwareView& view);
};

struct CapabilityEntry {
  uint64_t scope = 0;
  uint64_t node_id = 0;
  uint64_t version = 0;
  uint64_t timestamp_us = 0;
  std::optional<uint32_t> ttl_secs;
  std::vector<std::string> tags;  // rendered tag texts, in the set's order
  std::optional<std::string> region;
  std::vector<uint64_t> allowed_nodes;
  std::vector<SubnetBytes> allowed_subnets;
  std::vector<GroupBytes> allowed_groups;
  std::optional<std::string> rtc_bootstrap;
  std::optional<std::string> rtc_stun_addr;
  std::optional<wire::SocketAddr> reflex_addr;
  std::optional<wire::SocketAddr> rtc_addr;
  std::map<std::string, std::string> metadata;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;
  std::optional<identity::OwnerBinding> owner;
  std::optional<HardwareSummary> hardware;
  uint8_t kind = 0;
  uint8_t nat_class = 0;  // capability folds carry it; announcements leave it 0
  // Made from an announcement that carried a signature (which its receiver verified). An entry
  // without it never replaces one with it.
  bool signed_announcement = false;
  friend bool operator==(const CapabilityEntry&, const CapabilityEntry&) = default;

  CapabilityEntryKey key() const { return CapabilityEntryKey{scope, node_id}; }

  // The entry of an announcement (scope 0, kind 0, version at least 1). A relayed announcement
  // (hop count above 0) keeps what is left of its ttl: its age by `now` beyond a 30 s grace comes
  // off, and a timestamp ahead of `now`, or `now` before the Unix epoch, takes nothing off. A
  // direct one keeps its ttl. `signed_announcement` is whether it carries a signature.
  static CapabilityEntry from_announcement(const CapabilityAnnouncement& a, std::optional<identity::OwnerBinding> owner,
                                           WallTime now);
  static CapabilityEntry from_announcement(const CapabilityAnnouncement& a, std::optional<identity::OwnerBinding> owner,
                                           const Clock& clock) {
    return from_announcement(a, std::move(owner), clock.wall());
  }
  // The version of the entry of an announcement of `version`: 0 is indexed as 1.
  static uint64_t announcement_version(uint64_t version) { return std::max<uint64_t>(version, 1); }
};

struct StoredCapabilityEntry {
  CapabilityEntry entry;
  MonoTime inserted_at{};
  MonoTime expires_at{};  // inserted_at + ttl (60 s without one); inserted_at when the sum overflows
  uint64_t via = 0;       // the peer whose copy made its version (the node itself for a copy of no peer)
  // Its node was kept when the entry was placed and has not left since: a fold entry is in the
  // fold room. Else the entry is in the shared room.
  bool kept = false;
  uint64_t place = 0;  // its place in its node's fold share or its peer's share: later, brought later
};

// Stored entries by expiry, soonest first: what the sweeper reads.
using CapabilityExpiryOrder = std::set<std::pair<MonoTime, CapabilityEntryKey>>;

// One holder's share of a room: its entries by place (the one placed longest ago first).
struct CapabilityShare {
  std::set<std::pair<uint64_t, CapabilityEntryKey>> entries;  // (place, key)
  bool departed = false;  // in the departed pool: its holder holds no session
};

// Entries shared out by holder (the peer that brought them, or the node that published them): each
// holder's share (never empty), in one of two orders. The holders that give up room in turn: the
// last holds the most, of those with as many the one whose first entry was placed longest ago. The
// departed pool: the shares of holders that hold no session, the one whose first entry was placed
// longest ago first. A holder's entries are placed in the order of their places, each above every
// place it holds. Each step is a bounded number of ordered-set steps. The caller holds the entry
// table's write lock.
struct CapabilityFairRoom {
  std::unordered_map<uint64_t, CapabilityShare, wire::SipHasher> shares;  // holder -> its share
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> by_share;           // (count, ~first place, holder)
  std::set<std::pair<uint64_t, uint64_t>> departed;                      // (first place, holder)
  std::size_t entries = 0;

  // Adds the entry to the holder's share, which is then in the departed pool when `departed`
  // (the whole share, whatever it was before).
  void add(uint64_t holder, uint64_t place, const CapabilityEntryKey& key, bool departed = false);
  void remove(uint64_t holder, uint64_t place, const CapabilityEntryKey& key);
  // Moves the entry at `place` to `new_place`, at the back of the holder's share (in the departed
  // pool when `departed`, as `add`), reusing its node.
  void move_to_back(uint64_t holder, uint64_t place, uint64_t new_place, const CapabilityEntryKey& key,
                    bool departed = false);
  // Moves the holder's whole share into the departed pool (out of it, when `departed` is false);
  // nothing when it holds none.
  void depart(uint64_t holder, bool departed = true);
  std::size_t held_by(uint64_t holder) const;
  // The holder not departed that gives up room next, with the entry it placed longest ago; nothing
  // when there is none.
  std::optional<std::pair<uint64_t, CapabilityEntryKey>> next_to_give() const;
  // The entry of the departed pool placed longest ago, with its holder; nothing when it is empty.
  std::optional<std::pair<uint64_t, CapabilityEntryKey>> next_departed() const;

 private:
  void unlist(uint64_t holder, const CapabilityShare& share);
  void list(uint64_t holder, const CapabilityShare& share);
};

// The room's parts: the shared room (entries of nodes not kept, by the peer that brought them) with
// its entries again by when their version was put in, and the fold room (kept nodes' fold entries,
// by their node).
struct CapabilityRoom {
  CapabilityFairRoom shared;
  std::set<std::pair<MonoTime, CapabilityEntryKey>> renewed;  // (inserted_at, key), shared room only
  CapabilityFairRoom folds;
  uint64_t next_place = 0;
};

// The entries, per node the keys of its entries (one per scope), every entry's key again by its
// expiry, and every entry's key in the room's orders; the four change together.
struct CapabilityEntryTable {
  mutable wire::SharedMutex lock;
  std::unordered_map<CapabilityEntryKey, StoredCapabilityEntry, CapabilityEntryKeyHash> entries;  // guarded by lock
  std::unordered_map<uint64_t, std::vector<CapabilityEntryKey>, wire::SipHasher> nodes;         // guarded by lock
  CapabilityExpiryOrder by_expiry;                                                               // guarded by lock
  CapabilityRoom room;                                                                           // guarded by lock
  // Whether a node is kept; empty: none is. Read under the lock.
  std::function<bool(uint64_t node_id)> kept;                                                    // guarded by lock
  // Called, with no lock of the index held, with every node whose last entry was pushed out or
  // expired. Set before the index is shared; read with no lock.
  std::function<void(uint64_t node_id)> node_left;
};

// Keyed: tag texts, derived keys and regions are what an announcement's sender wrote. Not noexcept,
// as above.
struct TextHash {
  using is_transparent = void;
  wire::SipHasher hasher;
  std::size_t operator()(std::string_view s) const { return hasher(s); }
};

using PostingSet = std::unordered_set<CapabilityEntryKey, CapabilityEntryKeyHash>;
using TextPostings = std::unordered_map<std::string, PostingSet, TextHash, std::equal_to<>>;

// The posting maps; a key whose set becomes empty is removed.
struct CapabilityPostings {
  mutable wire::SharedMutex lock;
  TextPostings tags;                                 // guarded by lock
  TextPostings derived;                              // guarded by lock
  TextPostings regions;                              // guarded by lock
  std::unordered_map<uint8_t, PostingSet> kinds;     // guarded by lock
};

enum class PostingMap : uint8_t { Tag, Derived, Region };

struct CapabilityIndexStats {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> updated{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> expired{0};
  std::atomic<uint64_t> removed{0};
  // New entries refused because the index held its bound of entries and nothing could make room
  // (counted in `rejected` too).
  std::atomic<uint64_t> over_limit{0};
  // Entries pushed out to make room for new ones (neither expired nor removed).
  std::atomic<uint64_t> pushed_out{0};
  // Entries the sweeper looked at to find the due ones, over all its passes.
  std::atomic<uint64_t> sweep_looked_at{0};
};

// A u64 generation with waiters woken on every raise.
class GenerationCell {
 public:
  // Adds 1 (saturating) and wakes every waiter.
  void bump();
  uint64_t value() const;
  runtime::Notify& changed() { return changed_; }

 private:
  mutable wire::SharedMutex lock_;
  uint64_t value_ = 0;  // guarded by lock_
  runtime::Notify changed_;
};

struct CapabilityEvent {
  uint32_t code = 0;
  std::string name;
  std::string subject;
  std::string message;
  friend bool operator==(const CapabilityEvent&, const CapabilityEvent&) = default;
};

class CapabilityEventHook {
 public:
  virtual ~CapabilityEventHook() = default;
  virtual void on_event(const CapabilityEvent& event) = 0;
};

struct CapabilityObserverSlot {
  mutable wire::SharedMutex lock;
  std::shared_ptr<CapabilityEventHook> hook;  // guarded by lock
};

// OverLimit: the node holds the most entries its caller allows it. Full: no room may be made for
// the entry (the shared room holds nothing that may go, or the fold room is at its limit and its
// fairness says no).
enum class ApplyOutcome : uint8_t { Inserted, Updated, Stale, OverLimit, Full };

struct CapabilityIndexError {
  enum class Kind : uint8_t { ZeroVersion };
  Kind kind = Kind::ZeroVersion;
  uint64_t node_id = 0;
  // "capability entry of node {:x} has version 0".
  std::string text() const;
  friend bool operator==(const CapabilityIndexError&, const CapabilityIndexError&) = default;
};

// One sweeper pass over the parts: removes at most kCapabilitySweepBatch entries whose expiry is at
// or before `now`, the soonest due first (collected from the expiry order under the table's read
// lock, looking at the due ones and the first one not due only; removed under both write locks
// after a second look), then bumps the generation when any went. Returns how many went.
std::size_t sweep_expired_entries(CapabilityEntryTable& table, CapabilityPostings& postings,
                                  CapabilityIndexStats& stats, GenerationCell& generation, MonoTime now);

class CapabilityIndex {
 public:
  // Empty, generation 0, no observer. `clock` (monotonic) stamps applied entries and must outlive
  // the index. `max_entries` bounds the entries.
  explicit CapabilityIndex(const Clock& clock = Clock::system(), std::size_t max_entries = kCapabilityIndexMaxEntries);
  CapabilityIndex(const CapabilityIndex&) = delete;
  CapabilityIndex& operator=(const CapabilityIndex&) = delete;

  // Inserts the entry, or replaces a stored one of a lower version (posting work only when an
  // index-relevant part changed); an equal or higher stored version leaves everything as it was
  // (Stale), and so does an entry not made from a signed announcement where the stored one was
  // (Stale: an unsigned copy never takes the place of what the node itself signed). Version 0 is
  // refused. A new entry of a node that already holds `max_per_node` entries is refused too
  // (OverLimit). A new entry makes room as the header says, or is refused (Full, counted in
  // over_limit); Stale, OverLimit and Full count as rejected. A newer version may push out a fold
  // entry as it moves into the fold room. `via` is the peer whose copy this is (the sender of a
  // received announcement); without one, the entry's own node. Inserted and Updated bump the
  // generation. The pushed-out hook is called for each entry that went, after the locks are
  // released.
  Result<ApplyOutcome, CapabilityIndexError> apply(CapabilityEntry entry, std::size_t max_per_node = kNoNodeLimit,
                                                   std::optional<uint64_t> via = std::nullopt);

  // Which nodes are kept: this node and the peers it holds a session with (see the header). Asked
  // of an entry's node and of the peer that brought it, under the entry table's write lock, so it
  // must be cheap and must not call into the index, and no caller of the index may hold a lock it
  // takes. Without one, no node is kept and no peer holds a session. Set it before the index is
  // shared.
  void set_kept(std::function<bool(uint64_t node_id)> kept);
  // Called with the key and version of every entry `apply` pushed out, with no lock of the index
  // held. Set it before the index is shared.
  void set_pushed_out_hook(std::function<void(const CapabilityEntryKey& key, uint64_t version)> hook);
  // Called with every node whose last entry `apply` pushed out or the sweeper found expired (not
  // `remove_node`'s: its caller knows), after the pushed-out hook and with no lock of the index
  // held. Set it before the index is shared.
  void set_node_left_hook(std::function<void(uint64_t node_id)> hook);

  // Removes every entry of the node; bumps the generation when any went. Returns how many.
  std::size_t remove_node(uint64_t node_id);

  // Tells the index that `peer`'s session is lost (the sweep found it silent, or the node removed
  // it): the share of what it brought joins the departed pool at once; unless the kept predicate
  // says it still holds a session (the lost one, still standing, or a new one), its own kept
  // entries go to the shared room too, as the header says. Costs a bounded number of ordered-set
  // steps for its share, whatever it holds, and a few for each of its own entries (one per scope).
  // Call it when the session is lost and again once it is removed; it takes the entry table's lock
  // and asks the kept predicate, so no lock the predicate takes may be held.
  void holder_left(uint64_t peer);
  // Tells the index that `peer` holds a session (one was installed for it, or it was heard again
  // on the one it was found silent on): unless the kept predicate says otherwise by now, the share
  // of what it brought leaves the departed pool, and its announcement entry, when the shared room
  // holds it, is kept from now on. A bounded number of ordered-set steps. Call it once the session
  // is in the session table, with no lock the kept predicate takes held.
  void holder_joined(uint64_t peer);

  // One pass of the expiry sweeper at `now`.
  std::size_t sweep_expired(MonoTime now) { return sweep_expired_entries(*table_, *postings_, *stats_, *generation_, now); }

  // Clears, in place, the owner of the node's entries bound under `org` with a generation below
  // `floor`, under the table's write lock only; neither bumps nor reports. Returns how many.
  uint64_t retract_owners(uint64_t node_id, const identity::OrgId& org, uint32_t floor);

  // The derived keys of an entry, in order: "model:{}" and "tool:{}" per tag, then "gpu:present"
  // and "gpu:vendor:{}".
  static std::vector<std::string> keys_of(const CapabilityEntry& entry);
  // Adds / removes `key` to / from the sets of every tag text, derived key, the region and the
  // kind of `entry`. The caller holds the postings' write lock. Removing drops emptied sets and
  // skips absent keys.
  static void insert_keys(CapabilityPostings& postings, const CapabilityEntryKey& key, const CapabilityEntry& entry);
  static void remove_keys(CapabilityPostings& postings, const CapabilityEntryKey& key, const CapabilityEntry& entry);
  // Whether the two entries carry the same posting keys by their index-relevant parts (kind,
  // region, the tag list in order, the hardware summary).
  static bool same_index_keys(const CapabilityEntry& a, const CapabilityEntry& b);

  // The entry keys posted under `key` in one map (sorted), or under a kind.
  std::vector<CapabilityEntryKey> posted(PostingMap map, std::string_view key) const;
  std::vector<CapabilityEntryKey> posted_kind(uint8_t kind) const;

  // A copy of the stored entry, or nothing.
  std::optional<StoredCapabilityEntry> stored(const CapabilityEntryKey& key) const;
  std::size_t size() const;
  std::size_t max_entries() const { return max_entries_; }
  // The fold entries of kept nodes the index holds at most: half its bound.
  std::size_t fold_room() const { return max_entries_ / 2; }
  // The version of the stored entry, or nothing.
  std::optional<uint64_t> held_version(const CapabilityEntryKey& key) const;

  // The first answer `pick` (a callable from an entry to an optional) gives over `node_id`'s
  // entries, in the order the index keeps them; nothing when none gives one. Holds the entry
  // table's read lock while it picks.
  template <typename Pick>
  auto first_of_node(uint64_t node_id, Pick pick) const -> decltype(pick(std::declval<const CapabilityEntry&>())) {
    return first_stored_of_node(node_id, [&](const StoredCapabilityEntry& s) { return pick(s.entry); });
  }
  // Whether one of `node_id`'s entries was put into the index after `since`.
  bool indexed_since(uint64_t node_id, MonoTime since) const { return indexed_since(node_id, since, false); }
  // The same, counting only entries made by another peer's copy (`via` not the node itself): the
  // node was heard of through others since. What it sent itself, and what the node made of no
  // peer's copy (fold entries), do not count.
  bool relayed_since(uint64_t node_id, MonoTime since) const { return indexed_since(node_id, since, true); }
  // The Noise static key and the address `node_id` announced, from the first entries that carry
  // them.
  std::optional<std::array<uint8_t, 32>> announced_noise_key(uint64_t node_id) const {
    return first_of_node(node_id, [](const CapabilityEntry& e) { return e.noise_pubkey; });
  }
  std::optional<wire::SocketAddr> announced_addr(uint64_t node_id) const {
    return first_of_node(node_id, [](const CapabilityEntry& e) { return e.reflex_addr; });
  }
  // The peer whose copy carried the Noise key `announced_noise_key` gives (its entry's `via`).
  std::optional<uint64_t> noise_key_via(uint64_t node_id) const {
    return first_stored_of_node(node_id, [](const StoredCapabilityEntry& s) {
      return s.entry.noise_pubkey ? std::optional<uint64_t>(s.via) : std::nullopt;
    });
  }

  // The parts, for readers that hold the locks themselves and for the sweeper (weakly).
  const std::shared_ptr<CapabilityEntryTable>& table() const { return table_; }
  const std::shared_ptr<CapabilityPostings>& postings() const { return postings_; }
  const std::shared_ptr<CapabilityIndexStats>& stats() const { return stats_; }
  const std::shared_ptr<GenerationCell>& generation_cell() const { return generation_; }
  const std::shared_ptr<CapabilityObserverSlot>& observer() const { return observer_; }

  void set_event_hook(std::shared_ptr<CapabilityEventHook> hook);
  std::shared_ptr<CapabilityEventHook> event_hook() const;

  void bump_generation() { generation_->bump(); }
  uint64_t generation() const { return generation_->value(); }
  runtime::Notify& generation_changed() { return generation_->changed(); }

 private:
  bool indexed_since(uint64_t node_id, MonoTime since, bool relayed_only) const {
    return first_stored_of_node(node_id, [&](const StoredCapabilityEntry& s) {
             const bool counts = s.inserted_at > since && (!relayed_only || s.via != node_id);
             return counts ? std::optional<bool>(true) : std::nullopt;
           })
        .has_value();
  }
  // `first_of_node` over the stored entries.
  template <typename Pick>
  auto first_stored_of_node(uint64_t node_id, Pick pick) const
      -> decltype(pick(std::declval<const StoredCapabilityEntry&>())) {
    wire::ReaderLock lock(table_->lock);
    const auto keys = table_->nodes.find(node_id);
    if (keys == table_->nodes.end()) return {};
    for (const CapabilityEntryKey& key : keys->second) {
      const auto it = table_->entries.find(key);
      if (it == table_->entries.end()) continue;
      if (auto found = pick(it->second)) return found;
    }
    return {};
  }

  const Clock* clock_;
  std::size_t max_entries_;
  std::shared_ptr<CapabilityEntryTable> table_ = std::make_shared<CapabilityEntryTable>();
  std::shared_ptr<CapabilityPostings> postings_ = std::make_shared<CapabilityPostings>();
  std::shared_ptr<CapabilityIndexStats> stats_ = std::make_shared<CapabilityIndexStats>();
  std::shared_ptr<GenerationCell> generation_ = std::make_shared<GenerationCell>();
  std::shared_ptr<CapabilityObserverSlot> observer_ = std::make_shared<CapabilityObserverSlot>();
  std::function<void(const CapabilityEntryKey&, uint64_t)> pushed_out_hook_;  // set before sharing
};

}  // namespace qel::behavior
