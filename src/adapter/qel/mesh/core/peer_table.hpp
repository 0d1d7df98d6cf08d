#pragma once
// The liveness of every peer from which a heartbeat was accepted, or for which a session was
// installed: when it was first and last heard (or its session installed), through which session
// and address, and a state that the liveness sweep lowers when the peer falls silent and every
// accepted heartbeat raises again.
//
// Incarnations: one counter per table, starting at 1, hands a peer a fresh value each time the
// sweep declares it `Dead` and each time a `Dead` peer is heard again, so an incarnation names one
// death or one revival of one peer. Hooks act only while the incarnation they were given matches.
//
// Departures: the down hook hears of each loss of a peer's session once, whichever path finds it
// first: the sweep declaring the peer dead on the session its entry names, or the node taking a
// session away itself (`report_lost`). The entry records the session whose loss was reported in
// its current incarnation; a revival starts a new one, so a peer heard again and then lost again
// is a new departure. The hook may give the sweep's report back when it names a run about to be
// replaced (`hold_report`): the loss is then reported when the node takes the session away. Only
// the departure is kept from running twice: what the peer makes on the session after its loss was
// reported is the business of whoever removes the session (the teardown and the session bound's
// eviction remove what a peer held by way of it).
//
// Removal: the maintenance loop's teardown removes the entries of peers that are gone for good
// (`remove`, `remove_dead_since`). The incarnation counter is the table's and never goes back, so
// a node whose entry was removed and that comes back starts a new entry at 0 and its next death or
// revival takes a number above every one it had before: an event of its earlier life never
// matches again.
//
// Thread-safe: a sharded map with a reader/writer lock per shard. `touch` holds one shard's write
// lock; the hooks are always called after every lock was released, so they may read the table.
// The clock must outlive the table.

#include "wire/src/clock.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qel::mesh {

using wire::PeerAddr;

enum class PeerState : uint8_t { Alive = 0, Suspect = 1, Dead = 2 };

// The spacing of a peer's heartbeats as the node hears them. A node sends each of its peers one
// heartbeat per heartbeat interval of its own and announces no interval; the gaps between the
// heartbeats the node accepts from the peer tell it. Kept: when the latest came, and the three
// gaps before it.
struct HeartbeatPace {
  std::optional<MonoTime> last;
  std::array<Nanos, 3> gaps{};  // the newest first
  uint8_t held = 0;             // how many of `gaps` were heard

  // A heartbeat accepted at `at`.
  void heard(MonoTime at) noexcept;
  // The peer's heartbeat interval as heard: the middle one of the three latest gaps (of two, the
  // shorter), so that one gap lengthened by a heartbeat lost on the way or a pause of either node,
  // or one shortened by a heartbeat held up behind the next, moves nothing. Nothing before the
  // second heartbeat.
  std::optional<Nanos> interval() const noexcept;
};

struct PeerEntry {
  MonoTime last_seen;
  MonoTime first_seen;
  uint64_t heartbeats = 1;
  uint64_t session_id = 0;
  uint64_t incarnation = 0;
  PeerAddr address;
  uint32_t missed = 0;  // whole liveness intervals of silence, as the last sweep counted them
  PeerState state = PeerState::Alive;
  HeartbeatPace pace;  // of the peer's heartbeats, whichever session they came on
  // The session whose loss the down hook heard of since the entry's last revival (0: none): by the
  // sweep's declaring the peer dead on it, or by the node's taking it away (`report_lost`).
  uint64_t reported_session = 0;
  // A session the node took away while its loss was reported already (`report_lost` found it
  // so): what `hold_report` asks, should the hook give the sweep's report of it back.
  uint64_t taken_session = 0;
};

struct PeerEvent {
  enum class Kind : uint8_t { Down = 0, Up = 1 };
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  uint64_t incarnation = 0;
  PeerAddr address;
  Kind kind = Kind::Down;
  // Down only: the node takes the event's session away itself while it stands (the session bound
  // evicts it, or the teardown removes one never heard by heartbeat; `report_lost`), and no sweep
  // will report the peer again; false for a sweep's transition.
  bool session_taken = false;
};

using PeerHook = std::function<void(const PeerEvent&)>;

struct PeerTableSettings {
  Nanos liveness_interval = std::chrono::seconds(30);
  Nanos second_duration = std::chrono::seconds(60);  // kept for the maintenance loop
  uint32_t dead_after = 3;     // missed intervals that make a peer Dead
  uint32_t suspect_after = 2;  // missed intervals that make a peer Suspect
};

// A peer the sweep holds Dead, as the teardown collects them.
struct DeadPeer {
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  MonoTime last_seen;
  // The session whose loss the entry records as reported (0: none, or given back by `hold_report`):
  // the teardown reports the loss of any other session it takes away.
  uint64_t reported_session = 0;
};

struct LivenessSweep {
  uint64_t suspected = 0;      // peers that became Suspect
  uint64_t declared_dead = 0;  // peers that became Dead (one `on_peer_down` call each)
  // The sweep before this one (or the table's making) lies the dead mark or more ago: the node
  // was away (its process stopped, or its loop held up) for as long as its peers wait on it.
  bool after_pause = false;
};

class PeerTable {
 public:
  // `on_peer_down`: called by `sweep_liveness` once per peer it declared Dead (kind Down).
  // `on_peer_up`: called by `touch` when a Dead peer is heard again (kind Up). Either may be empty.
  PeerTable(PeerTableSettings settings, const Clock& clock, PeerHook on_peer_down = {}, PeerHook on_peer_up = {});
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // An accepted heartbeat from `n` arriving from `source` on session `session_id` (0: unknown,
  // keeps the stored session id). Creates the entry or makes it Alive, and adds the heartbeat to
  // its pace; a Dead peer takes a fresh incarnation and `on_peer_up` runs once, after the lock was
  // released. `ago`: how long the heartbeat waited in the socket before it was read; the peer
  // counts as heard when it arrived there (what waited while this node was stopped is old news).
  void touch(uint64_t n, const PeerAddr& source, uint64_t session_id, Nanos ago = Nanos{0});
  // A session `session_id` at `source` was installed for `n` (or put back in its entry): when `n`
  // has no entry, makes one, alive as of now with no heartbeat counted, so the sweep finds it
  // silent should nothing come on it. An entry `n` has takes that session and address (its peer's
  // down event, and the teardown, then name the session the peer holds now), and keeps its times,
  // count, pace and state, except after a pause: an entry silent past the dead mark that no sweep
  // holds dead (the node did not sweep meanwhile: its process was stopped, or its loop held up)
  // speaks of a past the node did not watch, and is made again as for a new peer, alive as of now
  // with no heartbeat counted (its pace stays: the peer's heartbeat interval did not change with
  // this node's pause). An entry the sweep holds dead keeps its times, so a session its peer never
  // speaks on stays dead and goes at the teardown. No hook runs.
  void note_session(uint64_t n, const PeerAddr& source, uint64_t session_id);

  std::optional<PeerEntry> get(uint64_t n) const;
  // Whether `n` is known and its entry carries `incarnation`, compared under the shard's read lock.
  bool incarnation_is(uint64_t n, uint64_t incarnation) const;

  // The liveness sweep: an entry silent for no more than one liveness interval is left as it is;
  // otherwise missed := whole liveness intervals since last_seen (saturating); Dead at
  // `dead_after`, else Suspect at `suspect_after`, else the state stays. A peer that becomes Dead
  // takes a fresh incarnation; once the table is released, `on_peer_down` runs once per such
  // peer, in the order they were found, unless the loss of the session its entry names was
  // reported already (`report_lost`: the node took that session away and the entry has not left
  // yet). Says whether it follows a pause (see `LivenessSweep`).
  LivenessSweep sweep_liveness();
  // Whether the next sweep follows a pause: the last one (or the table's making) lies the dead
  // mark or more ago.
  bool sweep_follows_pause() const;
  // When the last sweep ran (the table's making before the first).
  MonoTime last_sweep() const noexcept { return last_sweep_.load(); }

  // A peer lost by another path than the sweep: the node takes its session `event.session_id`
  // away itself while it stands (the session bound evicts it for a newcomer, or the teardown
  // removes one never heard by heartbeat). Runs `on_peer_down` once with `event`, whose kind must
  // be Down, so every loss of a peer runs the same hook, unless the loss of that session was
  // reported already in the entry's current incarnation: the sweep declared the peer dead on it
  // (and was not heard again since), or an earlier call reported it. The entry, if the peer has
  // one, then records the session as reported, so a sweep that finds it silent before it leaves
  // the table reports it no more. An event without a session id (0), or of a peer without an
  // entry, is always news and records nothing: the callers mark the session itself
  // (`wire::PeerSession::take_loss_report`), so that two of them do not report it twice. Call it
  // with no table lock held.
  void report_lost(const PeerEvent& event);
  // The down hook found that the sweep's report of the loss of `session_id` named a run whose
  // session is about to be replaced (the peer now announces another Noise key than the one the
  // session was dialled with; the connect scheduler dials that one): the loss stays unreported, so
  // that the node's taking the session away later (`report_lost`: the teardown, the session
  // bound's eviction) reports it, unless a session of the peer replaced it by then. Returns true
  // when that taking came already, while the sweep's report was held (it found the loss reported,
  // and took the entry away or left it marked): the caller reports the loss now, once. Changes
  // nothing, and returns false, when the entry records another report (the peer was heard again,
  // or another session's loss was reported since). Call it with no table lock held.
  bool hold_report(uint64_t n, uint64_t session_id);

  // Every entry held Dead, one shard at a time under its read lock.
  std::vector<DeadPeer> dead_peers() const;
  // Removes `n`'s entry when `session_id` is 0 or the entry still records that session (a peer
  // that came back on another session stays). Returns whether it removed one.
  bool remove(uint64_t n, uint64_t session_id);
  // Removes `n`'s entry when it is still Dead and was last heard before `cutoff` (a peer heard
  // again meanwhile stays). Returns whether it removed one.
  bool remove_dead_since(uint64_t n, MonoTime cutoff);

  const PeerTableSettings& settings() const noexcept { return settings_; }
  MonoTime created_at() const noexcept { return created_at_; }
  // The number of entries (the live count: every entry until the teardown removes it).
  size_t size() const { return peers_.size(); }

  uint64_t declared_dead() const noexcept { return declared_dead_.load(std::memory_order_relaxed); }
  uint64_t revived() const noexcept { return revived_.load(std::memory_order_relaxed); }
  uint64_t added() const noexcept { return added_.load(std::memory_order_relaxed); }
  uint64_t removed() const noexcept { return removed_.load(std::memory_order_relaxed); }
  // A fourth counter for the maintenance loop; nothing here touches it.
  std::atomic<uint64_t>& reserved_counter() noexcept { return reserved_; }

 private:
  uint64_t take_incarnation() noexcept;
  // Whole liveness intervals from `last_seen` to `now` (saturating); 0 while no more than one.
  uint32_t missed_intervals(MonoTime now, MonoTime last_seen) const noexcept;
  bool follows_pause(MonoTime now, MonoTime last_sweep) const noexcept;

  PeerTableSettings settings_;
  const Clock* clock_;
  wire::ShardedMap<uint64_t, PeerEntry> peers_;
  PeerHook on_peer_down_;
  PeerHook on_peer_up_;
  std::atomic<uint64_t> declared_dead_{0};
  std::atomic<uint64_t> revived_{0};
  std::atomic<uint64_t> added_{0};
  std::atomic<uint64_t> removed_{0};
  std::atomic<uint64_t> reserved_{0};
  MonoTime created_at_;
  std::atomic<MonoTime> last_sweep_;
  std::atomic<uint64_t> next_incarnation_{1};
};

}  // namespace qel::mesh
