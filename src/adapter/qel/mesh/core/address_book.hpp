#pragma once
// Where to send for a node id: for every known node at most two candidate addresses, a primary
// (an address of the node itself, `Direct`) and a secondary (an address learned through another
// node, `Via`), each with a rank (lower wins), the instant it was written or last refreshed and a
// live flag, plus a generation that changes exactly when the candidates' content changes.
//
// A candidate is usable when it is live and no older than `ttl_ns` (by the book's clock). The
// preferred address is the usable candidate of lower rank, the secondary on equal ranks. An
// entry whose two slots are empty does not exist.
//
// Generations come from one counter per book, starting at 1. The counter never wraps: once it has
// handed out 2^64 - 1 it keeps handing out that value and `generations_exhausted` stays set for
// the life of the book; callers then take every generation they saw as stale (the guarded
// operations of the resolver change nothing from then on).
//
// Thread-safe: a sharded map with a reader/writer lock per shard. Every writing operation is one
// read-modify-write under one shard's write lock; reads take one shard's read lock; no operation
// holds two shard locks or calls out under a lock. The clock must outlive the book.

#include "wire/src/clock.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qel::mesh {

using wire::PeerAddr;

// Where a candidate came from: the node's own address, or one learned through node `via` (which
// may be the node itself, for a session through a relay).
struct CandidateSource {
  enum class Kind : uint8_t { Direct, Via };
  Kind kind = Kind::Direct;
  uint64_t via = 0;  // Via only; 0 for Direct

  static CandidateSource direct() noexcept { return {}; }
  static CandidateSource through(uint64_t node_id) noexcept { return {Kind::Via, node_id}; }
  bool is_via(uint64_t node_id) const noexcept { return kind == Kind::Via && via == node_id; }
  friend bool operator==(const CandidateSource&, const CandidateSource&) = default;
};

struct AddressCandidate {
  CandidateSource source;
  MonoTime recorded_at;
  PeerAddr address;
  uint16_t rank = 0;  // 1: an established session; 2 and up: announced, routed, repaired
  bool live = true;
};

struct AddressBookEntry {
  std::optional<AddressCandidate> primary;    // Direct
  std::optional<AddressCandidate> secondary;  // Via
  uint64_t generation = 0;

  bool empty() const noexcept { return !primary && !secondary; }
};

// One slot as a snapshot reports it.
struct CandidateView {
  CandidateSource source;
  PeerAddr address;
  uint16_t rank = 0;
  bool usable = false;
  friend bool operator==(const CandidateView&, const CandidateView&) = default;
};

struct AddressSnapshot {
  std::optional<CandidateView> primary;
  std::optional<CandidateView> secondary;
  std::optional<CandidateView> preferred;  // as `best_addr` chooses it
  uint64_t generation = 0;
};

// The outcome of a withdrawing or guarded operation. Preferred addresses are taken over usable
// candidates only. `stale`: the entry's generation was not the one expected; nothing changed.
struct CandidateChange {
  uint64_t generation = 0;
  std::optional<PeerAddr> before;
  std::optional<PeerAddr> after;
  bool changed = false;  // a candidate was removed
  bool written = false;  // a candidate was written
  bool remains = false;  // a preferred address exists after the operation
  bool stale = false;
};

struct AddressBookSweep {
  uint64_t candidates_cleared = 0;
  uint64_t entries_removed = 0;
};

class AddressBook {
 public:
  static constexpr uint64_t kNoTtl = std::numeric_limits<uint64_t>::max();

  // `ttl_ns` starts at 2^64 - 1 (no ageing); the node sets it from its liveness interval.
  // `first_generation` is the first generation handed out (1; tests start it near the top).
  AddressBook(uint64_t node_id, const Clock& clock, uint64_t first_generation = 1);
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  uint64_t node_id() const noexcept { return node_id_; }
  void set_ttl_ns(uint64_t ttl_ns) noexcept { ttl_ns_.store(ttl_ns, std::memory_order_relaxed); }
  uint64_t ttl_ns() const noexcept { return ttl_ns_.load(std::memory_order_relaxed); }
  uint64_t entry_count() const noexcept { return entry_count_.load(std::memory_order_relaxed); }
  bool generations_exhausted() const noexcept { return exhausted_.load(std::memory_order_acquire); }

  // The preferred address of node `n`, or nothing when it has no usable candidate.
  std::optional<PeerAddr> best_addr(uint64_t n) const;
  std::optional<AddressSnapshot> snapshot(uint64_t n) const;
  // A copy of every present slot of every entry: primary before secondary, shard by shard.
  std::vector<std::pair<uint64_t, AddressCandidate>> candidates() const;

  // The address of a session with `n` over a direct address: primary := (Direct, a, rank 1).
  // Returns the entry's generation after the call.
  uint64_t note_session_addr(uint64_t n, const PeerAddr& a);
  // An address of `n` learned through `via` (a relayed session: via = n): secondary :=
  // (Via via, a, rank 1). Returns the entry's generation after the call.
  uint64_t note_secondary_addr(uint64_t n, const PeerAddr& a, uint64_t via);
  // Offers `a` as a primary of rank `rank`: it replaces a missing primary or one of a higher
  // rank; the same address at a rank not lower only refreshes the primary's timestamp; another
  // address at a rank not lower changes nothing.
  void offer_ranked_addr(uint64_t n, const PeerAddr& a, uint16_t rank);
  // Offers `a` through `via` as a secondary: it replaces a missing secondary or one of a higher
  // rank; the same address through the same node at a rank not lower only refreshes the
  // timestamp; anything else changes nothing.
  void merge_route_candidate(uint64_t n, const PeerAddr& a, uint64_t via, uint16_t rank);
  // `reporter` no longer reaches `n`: removes a secondary learned via `reporter`, and with
  // `drop_direct` a primary at `a` whatever its age, rank or flag. Creates no entry.
  CandidateChange apply_adjacency(uint64_t n, const PeerAddr& a, uint64_t reporter, bool drop_direct);

  // Guarded operations: each first compares `seen_generation` with the entry's generation
  // (a missing entry never matches) and reports `stale` without a change on a mismatch.
  // Writes (source, a, rank) into the primary (Direct) or secondary (Via) slot.
  CandidateChange guarded_write(uint64_t n, uint64_t seen_generation, CandidateSource source,
                                const PeerAddr& a, uint16_t rank);
  // Removes a secondary learned via `departed` and a primary at `departed_addr`.
  CandidateChange guarded_withdraw(uint64_t n, uint64_t seen_generation, uint64_t departed,
                                   const PeerAddr& departed_addr);
  // Takes back what a session install wrote with `note_session_addr` (which returned
  // `seen_generation`): clears the primary when it still holds `a`. An entry left empty goes.
  CandidateChange withdraw_session_addr(uint64_t n, uint64_t seen_generation, const PeerAddr& a);
  // Creates the entry of `n` holding one candidate, unless an entry exists. Returns whether it
  // wrote.
  bool insert_if_absent(uint64_t n, CandidateSource source, const PeerAddr& a, uint16_t rank);

  // A session moved from address `from` to `to`: every candidate at `from` (a primary, and a
  // secondary learned via `via`) takes `to`, recorded now; an entry in which one moved takes a new
  // generation. Walks the whole book, one shard's write lock at a time. Returns the number of
  // entries changed.
  uint64_t move_address(const PeerAddr& from, const PeerAddr& to, uint64_t via);
  // Empties every secondary learned via `via`: collects the entries that hold one, then takes each
  // under its shard's write lock and empties the slot when it is still via `via` (an entry gone
  // meanwhile is skipped); an entry that changed takes a new generation and one left empty is
  // removed. Returns the number of slots emptied.
  uint64_t withdraw_via(uint64_t via);

  // Clears every candidate older than `max_age` (live or not), removes entries left empty and
  // gives an entry that lost a candidate but keeps one a new generation.
  AddressBookSweep sweep(Nanos max_age);

 private:
  using Map = wire::ShardedMap<uint64_t, AddressBookEntry>;

  // Runs `rule(entry, existed, now)` as one step under `n`'s shard write lock, then takes a new
  // generation when the content changed, inserts a new entry that holds a candidate, and removes
  // an entry left empty. `rule` returns false to leave the entry as it found it. Returns the
  // entry's generation afterwards (0 when there is none and none was removed).
  template <typename Rule>
  uint64_t write_step(uint64_t n, Rule&& rule);
  // `write_step` that also reports the preferred address before and after `rule` ran on an
  // existing entry (`rule` gets the change record to mark `changed`, `written` or `stale`).
  template <typename Rule>
  CandidateChange tracked_step(uint64_t n, Rule&& rule);

  uint64_t take_generation() noexcept;
  bool usable(const std::optional<AddressCandidate>& c, MonoTime now, uint64_t ttl) const noexcept;
  const AddressCandidate* preferred(const AddressBookEntry& e, MonoTime now, uint64_t ttl) const noexcept;

  uint64_t node_id_;
  const Clock* clock_;
  Map entries_;
  std::atomic<uint64_t> ttl_ns_{kNoTtl};
  std::atomic<uint64_t> entry_count_{0};
  std::atomic<uint64_t> next_generation_;
  std::atomic<bool> exhausted_{false};
};

}  // namespace qel::mesh
