#pragma once
// Each peer's stand-by session: the session an install took out of the peer's entry, kept for a
// while beside the one that took its place, so that a pair whose two ends hold different sessions
// finds its way back to one. The ends of a handshake can part: the responder installs the new
// session and answers, while the initiator's dial has ended by the time the answer comes (a first
// message held for a probe, a loaded machine) or the answer is lost, so the initiator keeps
// sending on the session before; or two handshakes crossed and each end kept another. A heartbeat
// of a stand-by session that passes authentication tells which session the peer uses; what the
// node then does is the session layer's (sessions/standby_switch.hpp).
//
// One stand-by per peer (the session the latest install took out), each until the hold its
// install gave it ends (a switch between the two sessions keeps that end; the maintenance tick
// sweeps out the holds that are over); at most `kCapacity` in all (a new one past that evicts the
// one whose hold ends first). Found by the stand-by's session id; ordered by the end of their holds,
// so that making room and sweeping visit only the stand-bys that leave. Each record also notes the
// peer's session it stands beside (the current one), since when that one is current, its
// authenticated receipts then, and when the peer's sessions last switched.
//
// Thread-safe: one mutex, held for one lookup or change; a leaf lock (taken under a session stripe
// or with none held, never the other way round).

#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace qel::mesh {

struct StandbySession {
  uint64_t peer = 0;
  SessionTableEntry entry;  // the stand-by, as it stood in the session table
  bool newer = false;       // its handshake is newer than the current session's (it was put back)
  uint64_t current_session_id = 0;  // the peer's session it stands beside
  uint64_t current_receipts = 0;    // that session's authenticated receipts when it became current
  MonoTime current_since{};         // when that session became current
  // When the stand-by and the current session last traded places, if they did.
  std::optional<MonoTime> switched_at;
  MonoTime until{};  // the end of the hold, set by the install that made the stand-by

  uint64_t session_id() const noexcept { return entry.session->session_id(); }
};

class StandbySessions {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit StandbySessions(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Keeps `standby` as its peer's stand-by, in place of the peer's earlier one; `now` ends the
  // holds that are over. A stand-by an install keeps starts afresh (no switch before it counts): the
  // peer answered or made a handshake since, and what the two ends hold is that handshake's.
  void keep(StandbySession standby, MonoTime now);
  // The stand-by whose session id is `session_id`, while its hold lasts at `now`.
  std::optional<StandbySession> find(uint64_t session_id, MonoTime now) const;
  // `peer`'s stand-by, whatever its hold.
  std::optional<StandbySession> of_peer(uint64_t peer) const;
  // Takes out `peer`'s stand-by when its session id is `session_id`.
  std::optional<StandbySession> take(uint64_t peer, uint64_t session_id);
  // `peer`'s stand-by leaves (the peer's entry went).
  void forget(uint64_t peer);
  // The stand-bys whose hold is over at `now` leave (their sessions are released).
  void sweep(MonoTime now);
  std::size_t size() const;
  // Stand-bys looked at by `keep` and `sweep` so far (the ones that left, and the one found to
  // stay), counted.
  uint64_t visited() const;

 private:
  void erase(uint64_t peer) QEL_REQUIRES(mu_);
  // Drops every hold that is over by `now`.
  void drop_ended(MonoTime now) QEL_REQUIRES(mu_);

  const std::size_t capacity_;
  mutable wire::Mutex mu_;
  std::unordered_map<uint64_t, StandbySession> by_peer_ QEL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint64_t> by_session_ QEL_GUARDED_BY(mu_);  // stand-by session id -> peer
  std::set<std::pair<MonoTime, uint64_t>> by_until_ QEL_GUARDED_BY(mu_);   // (end of its hold, peer)
  uint64_t visited_ QEL_GUARDED_BY(mu_) = 0;
};

}  // namespace qel::mesh
