/*
 * Keeps notes of unvouched sessions in two oldest-first queues (never seen heard, and seen heard)
 * and in a list per source address. make_room first trims the newcomer's address list and may name
 * one victim from it. At the total limit it then takes the oldest eligible note, or refuses the
 * newcomer when there is none. Each note's standing is re-read from the session table and the
 * bindings when the note is met, so stale notes go lazily; compaction clears them all once they
 * pass twice the session count.
 */
#include "src/adapter/qel/mesh/core/session_bound.hpp"

#include "wire/src/bug.hpp"

#include <algorithm>

namespace qel::mesh {

namespace {

// Compaction runs once the notes outnumber the sessions two to one, and never below this many.
constexpr size_t kCompactFloor = 64;

}  // namespace

// A zero limit is treated as a bug at construction.
SessionBound::SessionBound(SessionLimits limits) : limits_(limits) {
  if (limits_.max_sessions == 0 || limits_.max_unvouched_per_addr == 0) {
    bug("session bound with a zero limit ({} sessions, {} per address)", limits_.max_sessions,
        limits_.max_unvouched_per_addr);
  }
}

SessionBound::Standing SessionBound::standing(const SessionRef& ref, const SessionTable& sessions,
                                              const identity::IdentityBindingTable& bindings) {
  // A note stands for a session only while the peer's current session has the same id. After a
  // peer replaces its session, the old note reads Gone even though the peer still has a session.
  std::optional<bool> heard;
  sessions.with_read(ref.peer, [&](const SessionTableEntry& e) {
    if (e.session->session_id() == ref.session_id) heard = e.session->heard();
  });
  if (!heard) return Standing::Gone;
  // Vouched is checked before heard, so once the peer's node id has an entity, the note is never
  // eligible to go.
  if (bindings.entity_of(ref.peer)) return Standing::Vouched;
  return *heard ? Standing::Heard : Standing::Unheard;
}

std::optional<SessionRef> SessionBound::take_from_source(std::vector<SessionRef>& notes, const SessionTable& sessions,
                                                         const identity::IdentityBindingTable& bindings) {
  std::optional<size_t> oldest_unheard;
  // The loop stops at the first hit, so the earliest unheard note in the list is chosen.
  for (size_t i = 0; i < notes.size() && !oldest_unheard; ++i) {
    if (standing(notes[i], sessions, bindings) == Standing::Unheard) oldest_unheard = i;
  }
  if (notes.empty()) return std::nullopt;
  // With no unheard note, the first and oldest note goes. make_room has just dropped the Gone and
  // Vouched notes, so as of that check this one is heard.
  const size_t at = oldest_unheard.value_or(0);
  const SessionRef out = notes[at];
  notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

std::optional<SessionRef> SessionBound::take_oldest(const SessionTable& sessions,
                                                    const identity::IdentityBindingTable& bindings,
                                                    const std::vector<SessionRef>& leaving) {
  // Notes already named in this call (the per-address victim) are skipped, so one session is never
  // named twice; such a note is popped and dropped.
  const auto goes = [&](const SessionRef& r) { return std::find(leaving.begin(), leaving.end(), r) != leaving.end(); };
  // Each note moves from `unheard_` to `heard_` at most once, and leaves at most once.
  while (!unheard_.empty()) {
    const Note n = unheard_.front();
    unheard_.pop_front();
    if (goes(n.ref)) continue;
    switch (standing(n.ref, sessions, bindings)) {
      case Standing::Gone:
      case Standing::Vouched: continue;
      // A note found heard moves to the second queue and never moves back, so every unheard note
      // is tried before any heard one.
      case Standing::Heard: heard_.push_back(n); continue;
      // The chosen note is popped here, but its entry in by_source_ stays until that address's
      // next make_room or compaction finds it Gone.
      case Standing::Unheard: return n.ref;
    }
  }
  while (!heard_.empty()) {
    const Note n = heard_.front();
    heard_.pop_front();
    if (goes(n.ref)) continue;
    const Standing st = standing(n.ref, sessions, bindings);
    // Gone and Vouched notes are simply dropped as they are met.
    if (st == Standing::Heard || st == Standing::Unheard) return n.ref;
  }
  return std::nullopt;
}

SessionBound::Room SessionBound::make_room(const wire::PeerAddr& source, bool vouched, const SessionTable& sessions,
                                           const identity::IdentityBindingTable& bindings) {
  wire::MutexLock lock(mu_);
  Room room;
  // A vouched newcomer does not count against the per-address bound, so its address list is left
  // untouched.
  if (!vouched) {
    if (auto it = by_source_.find(source); it != by_source_.end()) {
      std::vector<SessionRef>& notes = it->second;
      // Only the sessions still there and unvouched count: at most the bound's worth are kept.
      std::erase_if(notes, [&](const SessionRef& r) {
        const Standing st = standing(r, sessions, bindings);
        return st == Standing::Gone || st == Standing::Vouched;
      });
      // With the default limit of 16, an address holding 16 live unvouched sessions gives one up,
      // so the newcomer makes 16 again.
      if (notes.size() >= limits_.max_unvouched_per_addr) {
        if (auto victim = take_from_source(notes, sessions, bindings)) room.evict.push_back(*victim);
      }
      if (notes.empty()) by_source_.erase(it);
    }
  }
  // A per-address victim already frees one slot, so it is added to the limit. With 16384 sessions
  // and one victim named, 16384 >= 16385 is false, and no second victim is taken.
  if (sessions.size() >= limits_.max_sessions + room.evict.size()) {
    if (auto victim = take_oldest(sessions, bindings, room.evict)) {
      room.evict.push_back(*victim);
    } else {
      // No unvouched session is left that may go at the total bound.
      room.refused = true;
    }
  }
  compact_when_due(sessions, bindings);
  return room;
}

void SessionBound::note(const SessionRef& session, const wire::PeerAddr& source, const SessionTable& sessions,
                        const identity::IdentityBindingTable& bindings) {
  wire::MutexLock lock(mu_);
  // The note goes into both the global queue and its address's list: take_oldest reads the queue,
  // and make_room reads the list.
  unheard_.push_back(Note{session, source});
  by_source_[source].push_back(session);
  compact_when_due(sessions, bindings);
}

void SessionBound::compact_when_due(const SessionTable& sessions, const identity::IdentityBindingTable& bindings) {
  // With 10 sessions the threshold is max(64, 20) = 64, so compaction runs at the 65th note. With
  // 100 sessions it runs above 200 notes.
  if (unheard_.size() + heard_.size() > std::max(kCompactFloor, 2 * sessions.size())) compact(sessions, bindings);
}

size_t SessionBound::notes() const {
  wire::MutexLock lock(mu_);
  return unheard_.size() + heard_.size();
}

void SessionBound::compact(const SessionTable& sessions, const identity::IdentityBindingTable& bindings) {
  // Keeps only notes whose session is still current and unvouched, across both queues and every
  // address list.
  const auto stays = [&](const SessionRef& r) {
    const Standing st = standing(r, sessions, bindings);
    return st == Standing::Heard || st == Standing::Unheard;
  };
  std::erase_if(unheard_, [&](const Note& n) { return !stays(n.ref); });
  std::erase_if(heard_, [&](const Note& n) { return !stays(n.ref); });
  for (auto it = by_source_.begin(); it != by_source_.end();) {
    std::erase_if(it->second, [&](const SessionRef& r) { return !stays(r); });
    // Lists left empty are erased, so the map does not keep a key for every past source address.
    it = it->second.empty() ? by_source_.erase(it) : std::next(it);
  }
}

}  // namespace qel::mesh
