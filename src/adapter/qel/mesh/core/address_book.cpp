/*
 * Keeps, per node id, up to two address candidates in a sharded map: a primary learned directly
 * and a secondary learned through another node. Reads choose a preferred candidate among those
 * that are live and within the TTL. Every per-node write goes through write_step, which creates,
 * edits or erases the entry under write access. It gives the entry a new generation from a shared
 * counter only when its content changed, not its time. Guarded writes compare a generation read
 * earlier and refuse as stale when the entry has moved on since. sweep removes candidates by age.
 */
#include "src/adapter/qel/mesh/core/address_book.hpp"

namespace qel::mesh {

namespace {

// The generation counter stops here; reaching it marks the book exhausted.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps to 0 when then is at or after now, so a candidate stamped later than the reading time
// counts as fresh instead of wrapping to a huge unsigned age.
uint64_t age_ns(MonoTime now, MonoTime then) noexcept {
  if (now <= then) return 0;
  return static_cast<uint64_t>((now - then).count());
}

// Everything a generation stands for: presence, source, address, rank and flag; never the time.
bool same_slot(const std::optional<AddressCandidate>& a, const std::optional<AddressCandidate>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->source == b->source && a->address == b->address && a->rank == b->rank && a->live == b->live;
}

// Two entries are equal in content when both slots match, so refreshing recorded_at alone never
// yields a new generation.
bool same_content(const AddressBookEntry& a, const AddressBookEntry& b) {
  return same_slot(a.primary, b.primary) && same_slot(a.secondary, b.secondary);
}

CandidateView view_of(const AddressCandidate& c, bool usable) {
  return CandidateView{c.source, c.address, c.rank, usable};
}

}  // namespace

AddressBook::AddressBook(uint64_t node_id, const Clock& clock, uint64_t first_generation)
    : node_id_(node_id), clock_(&clock), next_generation_(first_generation) {}

// Returns the current value and advances the counter. From kMax-1 the calls return kMax-1, then
// kMax with exhausted set, then kMax again every time, so generations are no longer distinct from
// then on.
uint64_t AddressBook::take_generation() noexcept {
  uint64_t cur = next_generation_.load(std::memory_order_relaxed);
  while (cur != kMax && !next_generation_.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
  }
  if (cur == kMax) exhausted_.store(true, std::memory_order_release);
  return cur;
}

// The bound is inclusive: with a TTL of 1 s, a candidate exactly 1 s old is still usable. A
// candidate not marked live never is.
bool AddressBook::usable(const std::optional<AddressCandidate>& c, MonoTime now, uint64_t ttl) const noexcept {
  return c && c->live && age_ns(now, c->recorded_at) <= ttl;
}

// When both candidates are usable, the strictly lower rank wins and a tie goes to the secondary.
// For example, ranks 1 and 1 pick the secondary, while ranks 0 and 1 pick the primary.
const AddressCandidate* AddressBook::preferred(const AddressBookEntry& e, MonoTime now, uint64_t ttl) const noexcept {
  const bool p = usable(e.primary, now, ttl);
  const bool s = usable(e.secondary, now, ttl);
  if (p && s) return e.primary->rank < e.secondary->rank ? &*e.primary : &*e.secondary;
  if (p) return &*e.primary;
  if (s) return &*e.secondary;
  return nullptr;
}

// Empty when the node has no entry or neither candidate is usable right now.
std::optional<PeerAddr> AddressBook::best_addr(uint64_t n) const {
  const MonoTime now = clock_->now();
  const uint64_t ttl = ttl_ns();
  std::optional<PeerAddr> out;
  entries_.with_read(n, [&](const AddressBookEntry& e) {
    if (const AddressCandidate* c = preferred(e, now, ttl)) out.emplace(c->address);
  });
  return out;
}

// Gives a snapshot for any existing entry, even with nothing usable (preferred then empty),
// together with the generation that a later guarded write must quote.
std::optional<AddressSnapshot> AddressBook::snapshot(uint64_t n) const {
  const MonoTime now = clock_->now();
  const uint64_t ttl = ttl_ns();
  std::optional<AddressSnapshot> out;
  entries_.with_read(n, [&](const AddressBookEntry& e) {
    AddressSnapshot s;
    if (e.primary) s.primary = view_of(*e.primary, usable(e.primary, now, ttl));
    if (e.secondary) s.secondary = view_of(*e.secondary, usable(e.secondary, now, ttl));
    if (const AddressCandidate* c = preferred(e, now, ttl)) s.preferred = view_of(*c, true);
    s.generation = e.generation;
    out = s;
  });
  return out;
}

// Copies every stored candidate from both slots, usable or not, as (node id, candidate) pairs.
std::vector<std::pair<uint64_t, AddressCandidate>> AddressBook::candidates() const {
  std::vector<std::pair<uint64_t, AddressCandidate>> out;
  entries_.for_each([&](const Map::Key& k, const AddressBookEntry& e) {
    if (e.primary) out.emplace_back(k.id, *e.primary);
    if (e.secondary) out.emplace_back(k.id, *e.secondary);
  });
  return out;
}

// The rule gets (entry, existed, now) and returns whether it touched anything. For a missing node,
// an entry is made only when the rule accepts and leaves something in it; otherwise 0 comes back,
// meaning no entry. For an existing node, a refusal returns the generation unchanged. An entry the
// rule empties is erased but still returns the generation it just got.
template <typename Rule>
uint64_t AddressBook::write_step(uint64_t n, Rule&& rule) {
  const MonoTime now = clock_->now();
  return entries_.with_write(n, [&](Map::Map& map, const Map::Key& k) -> uint64_t {
    auto it = map.find(k);
    if (it == map.end()) {
      AddressBookEntry fresh;
      if (!rule(fresh, false, now) || fresh.empty()) return 0;
      fresh.generation = take_generation();
      const uint64_t g = fresh.generation;
      map.emplace(k, std::move(fresh));
      entry_count_.fetch_add(1, std::memory_order_relaxed);
      return g;
    }
    AddressBookEntry& e = it->second;
    const AddressBookEntry before = e;
    if (!rule(e, true, now)) return e.generation;
    if (!same_content(before, e)) e.generation = take_generation();
    const uint64_t g = e.generation;
    if (e.empty()) {
      map.erase(it);
      entry_count_.fetch_sub(1, std::memory_order_relaxed);
    }
    return g;
  });
}

// Always overwrites the primary with a live direct candidate of rank 1, whatever rank it held
// before.
uint64_t AddressBook::note_session_addr(uint64_t n, const PeerAddr& a) {
  return write_step(n, [&](AddressBookEntry& e, bool, MonoTime now) {
    e.primary = AddressCandidate{CandidateSource::direct(), now, a, 1, true};
    return true;
  });
}

// Always overwrites the secondary with a rank-1 candidate learned through via.
uint64_t AddressBook::note_secondary_addr(uint64_t n, const PeerAddr& a, uint64_t via) {
  return write_step(n, [&](AddressBookEntry& e, bool, MonoTime now) {
    e.secondary = AddressCandidate{CandidateSource::through(via), now, a, 1, true};
    return true;
  });
}

// Replaces the primary only when there is none or the offered rank is strictly lower. For example,
// with a rank 1 primary at X, rank 1 at Y changes nothing, while rank 0 at Y replaces it. A
// refresh of the same address touches only the time, so the generation stays.
void AddressBook::offer_ranked_addr(uint64_t n, const PeerAddr& a, uint16_t rank) {
  write_step(n, [&](AddressBookEntry& e, bool, MonoTime now) {
    if (!e.primary || rank < e.primary->rank) {
      e.primary = AddressCandidate{CandidateSource::direct(), now, a, rank, true};
    } else if (e.primary->address == a) {
      // Only the same address keeps a primary fresh: offers of other addresses must not keep a
      // dead one looking usable.
      e.primary->recorded_at = now;
    }
    return true;
  });
}

// Like offer_ranked_addr but for the secondary. A refresh also requires the candidate to have been
// learned through the same via.
void AddressBook::merge_route_candidate(uint64_t n, const PeerAddr& a, uint64_t via, uint16_t rank) {
  write_step(n, [&](AddressBookEntry& e, bool, MonoTime now) {
    if (!e.secondary || rank < e.secondary->rank) {
      e.secondary = AddressCandidate{CandidateSource::through(via), now, a, rank, true};
    } else if (e.secondary->address == a && e.secondary->source.is_via(via)) {
      e.secondary->recorded_at = now;
    }
    return true;
  });
}

// before is the preferred address ahead of the rule, and after is the one following it. A refused
// rule clears before, and remains reports whether any usable candidate is left. The generation
// returned is the entry's current one, or 0 when no entry exists.
template <typename Rule>
CandidateChange AddressBook::tracked_step(uint64_t n, Rule&& rule) {
  const uint64_t ttl = ttl_ns();
  CandidateChange out;
  out.generation = write_step(n, [&](AddressBookEntry& e, bool existed, MonoTime now) {
    if (existed) {
      if (const AddressCandidate* c = preferred(e, now, ttl)) out.before = c->address;
    }
    if (!rule(e, existed, out, now)) {
      out.before.reset();  // nothing was looked at
      return false;
    }
    if (const AddressCandidate* c = preferred(e, now, ttl)) out.after = c->address;
    return true;
  });
  out.remains = out.after.has_value();
  return out;
}

namespace {

// Empties the secondary slot when it was learned through `via`, and the primary when `drop_direct`
// and it holds `direct`.
void drop_candidates(AddressBookEntry& e, CandidateChange& out, uint64_t via, bool drop_direct, const PeerAddr& direct) {
  if (e.secondary && e.secondary->source.is_via(via)) {
    e.secondary.reset();
    out.changed = true;
  }
  if (drop_direct && e.primary && e.primary->address == direct) {
    e.primary.reset();
    out.changed = true;
  }
}

// The slot follows the source: a direct candidate goes to the primary, any other to the secondary,
// replacing what was there.
void put_candidate(AddressBookEntry& e, const AddressCandidate& cand) {
  if (cand.source.kind == CandidateSource::Kind::Direct) {
    e.primary = cand;
  } else {
    e.secondary = cand;
  }
}

}  // namespace

// Has no generation check. A missing entry is left missing, and the entry is erased if both slots
// end up empty.
CandidateChange AddressBook::apply_adjacency(uint64_t n, const PeerAddr& a, uint64_t reporter, bool drop_direct) {
  return tracked_step(n, [&](AddressBookEntry& e, bool existed, CandidateChange& out, MonoTime) {
    if (!existed) return false;
    drop_candidates(e, out, reporter, drop_direct, a);
    return true;
  });
}

// Stale when the entry is gone or its generation differs from the one seen. For example, a
// snapshot at 7 followed by another write that moved it to 8 makes this write stale, and nothing
// is written.
CandidateChange AddressBook::guarded_write(uint64_t n, uint64_t seen_generation, CandidateSource source,
                                           const PeerAddr& a, uint16_t rank) {
  return tracked_step(n, [&](AddressBookEntry& e, bool existed, CandidateChange& out, MonoTime now) {
    if (!existed || e.generation != seen_generation) {
      out.stale = true;
      return false;
    }
    put_candidate(e, AddressCandidate{source, now, a, rank, true});
    out.written = true;
    return true;
  });
}

// A matching direct address for the departed node is always dropped here, unlike in
// apply_adjacency.
CandidateChange AddressBook::guarded_withdraw(uint64_t n, uint64_t seen_generation, uint64_t departed,
                                              const PeerAddr& departed_addr) {
  return tracked_step(n, [&](AddressBookEntry& e, bool existed, CandidateChange& out, MonoTime) {
    if (!existed || e.generation != seen_generation) {
      out.stale = true;
      return false;
    }
    drop_candidates(e, out, departed, true, departed_addr);
    return true;
  });
}

// Clears the primary only when it still holds a, so a newer address written meanwhile would
// already have failed the generation check.
CandidateChange AddressBook::withdraw_session_addr(uint64_t n, uint64_t seen_generation, const PeerAddr& a) {
  return tracked_step(n, [&](AddressBookEntry& e, bool existed, CandidateChange& out, MonoTime) {
    if (!existed || e.generation != seen_generation) {
      out.stale = true;
      return false;
    }
    if (e.primary && e.primary->address == a) {
      e.primary.reset();
      out.changed = true;
    }
    return true;
  });
}

// Writes only into a node with no entry, and returns whether it did; an existing entry is left
// untouched.
bool AddressBook::insert_if_absent(uint64_t n, CandidateSource source, const PeerAddr& a, uint16_t rank) {
  bool written = false;
  write_step(n, [&](AddressBookEntry& e, bool existed, MonoTime now) {
    if (existed) return false;
    put_candidate(e, AddressCandidate{source, now, a, rank, true});
    written = true;
    return true;
  });
  return written;
}

// Walks every shard under write access. A primary moves whatever its source, but a secondary moves
// only when learned through via. Each entry that moved gets one new generation, and the count of
// such entries is returned. Equal addresses return 0 at once.
uint64_t AddressBook::move_address(const PeerAddr& from, const PeerAddr& to, uint64_t via) {
  if (from == to) return 0;
  const MonoTime now = clock_->now();
  uint64_t changed = 0;
  entries_.for_each_shard_write([&](Map::Map& map) {
    for (auto& [key, e] : map) {
      bool moved = false;
      if (e.primary && e.primary->address == from) {
        e.primary->address = to;
        e.primary->recorded_at = now;
        moved = true;
      }
      if (e.secondary && e.secondary->source.is_via(via) && e.secondary->address == from) {
        e.secondary->address = to;
        e.secondary->recorded_at = now;
        moved = true;
      }
      if (moved) {
        e.generation = take_generation();
        ++changed;
      }
    }
  });
  return changed;
}

// Node ids are first collected from a copy, then each entry is rechecked under write access, since
// it may have changed in between. A node listed twice is counted once, because the second pass
// finds the slot already empty. An entry left with no candidate is erased.
uint64_t AddressBook::withdraw_via(uint64_t via) {
  std::vector<uint64_t> holders;
  for (const auto& [n, c] : candidates())
    if (c.source.is_via(via)) holders.push_back(n);
  uint64_t emptied = 0;
  for (const uint64_t n : holders) {
    write_step(n, [&](AddressBookEntry& e, bool existed, MonoTime) {
      if (!existed || !e.secondary || !e.secondary->source.is_via(via)) return false;
      e.secondary.reset();
      ++emptied;
      return true;
    });
  }
  return emptied;
}

// A negative max_age counts as 0, clearing anything recorded before now. Age alone decides,
// whether or not the candidate is live. For example, with max_age 30 s, a 40 s old primary is
// cleared and a 10 s old secondary kept; the entry stays and gets a new generation.
AddressBookSweep AddressBook::sweep(Nanos max_age) {
  const MonoTime now = clock_->now();
  const uint64_t limit = max_age.count() < 0 ? 0 : static_cast<uint64_t>(max_age.count());
  AddressBookSweep out;
  entries_.for_each_shard_write([&](Map::Map& map) {
    for (auto it = map.begin(); it != map.end();) {
      AddressBookEntry& e = it->second;
      bool lost = false;
      for (auto* slot : {&e.primary, &e.secondary}) {
        if (*slot && age_ns(now, (*slot)->recorded_at) > limit) {
          slot->reset();
          lost = true;
          ++out.candidates_cleared;
        }
      }
      if (e.empty()) {
        it = map.erase(it);
        ++out.entries_removed;
        entry_count_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        if (lost) e.generation = take_generation();
        ++it;
      }
    }
  });
  return out;
}

}  // namespace qel::mesh
