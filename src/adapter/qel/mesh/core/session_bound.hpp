#pragma once
// The bound on a node's sessions: at most `max_sessions` in all, and at most
// `max_unvouched_per_addr` from one source address for nodes that are "unvouched": neither
// announced (no verified announcement bound a key to the node id) nor proven (no identity proof).
// A holder of the mesh key can open a session in any node id's name; the bound keeps what such
// sessions cost finite, and a real mesh (whose nodes announce themselves) never meets it.
//
// Installs of sessions for unvouched nodes are noted in order. Before a new session is made,
// `make_room` names the sessions that must go for it to fit:
//   - a newcomer that is itself unvouched and finds `max_unvouched_per_addr` unvouched sessions
//     from its source address displaces one of those;
//   - at `max_sessions`, one unvouched session of any address goes;
// in both cases one never heard since its install (no packet of its own passed authentication)
// before one that was, the oldest first. A session whose node has announced or proven itself is
// never named (its note is dropped when met), and a node vouched at its install is never noted.
// At `max_sessions` with no unvouched session left, the newcomer is refused.
//
// Notes of sessions that went (replaced, torn down, evicted) are dropped when met, and all at once
// when they outnumber the sessions two to one (checked at every note and every room made, so a
// peer that handshakes again and again, each time replacing its own session, cannot pile them
// up), so each install costs constant time on average.
//
// Thread-safety: every operation takes the bound's own mutex; it reads the session table and the
// bindings under their own locks, one at a time.

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qel::mesh {

struct SessionLimits {
  size_t max_sessions = 16384;
  size_t max_unvouched_per_addr = 16;
};

class SessionBound {
 public:
  explicit SessionBound(SessionLimits limits = {});
  SessionBound(const SessionBound&) = delete;
  SessionBound& operator=(const SessionBound&) = delete;

  const SessionLimits& limits() const noexcept { return limits_; }

  // What must go before one more session, for a node that holds none, fits.
  struct Room {
    std::vector<SessionRef> evict;  // at most two
    bool refused = false;           // at `max_sessions` with nothing that may go
  };
  // For a newcomer from `source`, `vouched` when its node is announced or proven.
  Room make_room(const wire::PeerAddr& source, bool vouched, const SessionTable& sessions,
                 const identity::IdentityBindingTable& bindings);

  // Notes the session just installed for an unvouched node from `source` (`sessions` and
  // `bindings` tell which notes still stand, should they be due for compaction).
  void note(const SessionRef& session, const wire::PeerAddr& source, const SessionTable& sessions,
            const identity::IdentityBindingTable& bindings);

  // Notes held, of sessions still there or gone (for tests and diagnostics).
  size_t notes() const;

 private:
  struct Note {
    SessionRef ref;
    wire::PeerAddr source;
  };
  enum class Standing : uint8_t { Gone, Vouched, Unheard, Heard };
  static Standing standing(const SessionRef& ref, const SessionTable& sessions,
                           const identity::IdentityBindingTable& bindings);
  // The session to go for an address at its bound, taken out of `notes`, or none.
  static std::optional<SessionRef> take_from_source(std::vector<SessionRef>& notes, const SessionTable& sessions,
                                                    const identity::IdentityBindingTable& bindings);
  // The session to go at the total bound, taken out of the notes, or none; `leaving` goes already.
  std::optional<SessionRef> take_oldest(const SessionTable& sessions, const identity::IdentityBindingTable& bindings,
                                        const std::vector<SessionRef>& leaving) QEL_REQUIRES(mu_);
  void compact(const SessionTable& sessions, const identity::IdentityBindingTable& bindings) QEL_REQUIRES(mu_);
  // Compacts when the notes outnumber the sessions two to one.
  void compact_when_due(const SessionTable& sessions, const identity::IdentityBindingTable& bindings)
      QEL_REQUIRES(mu_);

  const SessionLimits limits_;
  mutable wire::Mutex mu_;
  // Every noted session, oldest first: not yet seen heard, and seen heard.
  std::deque<Note> unheard_ QEL_GUARDED_BY(mu_);
  std::deque<Note> heard_ QEL_GUARDED_BY(mu_);
  // Per source address (a handful of notes each: a vector, which a single note does not inflate).
  std::unordered_map<wire::PeerAddr, std::vector<SessionRef>, wire::SipHasher> by_source_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::mesh
