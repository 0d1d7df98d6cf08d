#pragma once
// Whether a peer whose session looks live is really there, asked when a first message in its name
// arrives: a node restarted under its identity dials its peers before they can see its old run
// go quiet, and a holder of the mesh key can dial in any node's name.
//
// A first message this node answers, from a newcomer in the name of peer P, meets P's session E
// kept as live by the install's rules (inbound_install.hpp). Then (`judge`):
//   - E was made by this node's own dial, and P is now known by another Noise key (the key of a
//     dial of P this node has in flight, else the one P's announcement carries): E belongs to a run
//     of P that is gone, and the newcomer replaces it at once. An announced key that the session
//     E replaced was made with (it stands by) does not count: the dial that made E went to the
//     key this node was told, newer than an announcement yet to come (handshake_completion.cpp);
//   - else, the first time for E, E is probed: a `ChallengeRequest` (0x0A01), which every node
//     answers on its session, goes to P on E three times across the probe window (750 ms), and the
//     newcomer's first message waits (`Probe`). While the window runs, a later first message in P's
//     name takes the waiting one's place (`Wait`). When the window ends, the waiting message is
//     handled again: it replaces E when nothing of E passed authentication since the probe began
//     (counted, not timed: P's run is gone), and is dropped otherwise (P is there: holding the mesh key is not enough
//     to take its place); it is dropped too when this node's own dial of P installed another
//     session meanwhile (the two dialled each other: that session is the pair's);
//   - E that answered its probe stays, as long as the install's rules keep it (`Keep`); E is
//     probed once.
// So a restarted node is taken at its first dial (the reply comes within the window, inside a
// dial's time-out), while a live session keeps its peer. The window leaves room for round trips of
// a few hundred milliseconds and for one or two lost requests.
//
// What a newcomer that replaced E holds: E stands by (standby_switch.hpp), and a heartbeat of P on
// it puts it back once the newcomer's session has been current for a heartbeat interval with
// nothing authenticated on it, three when this node had dialled E and P's id is the lower (the
// newcomer's session, opened in P's name, is then the preferred of the two). A silent newcomer
// thus holds P's id for one to two heartbeat intervals per takeover, three to four in that case.
// Each takeover is an install of its own, whose stand-by starts afresh: when the session put back
// does not look live (this node answered it, P proved nothing on it, it is idle), a newcomer takes
// the id again right after each switch back, and holds it most of the time. One that keeps sending
// holds it until P, which hears nothing more from this node, holds it dead and redials it over its
// way back, whose session replaces the newcomer's; one whose session is also in use
// (session_in_use.hpp) is kept against that redial by the keep rules (inbound_install.hpp), for as
// long as it keeps that up.
//
// The table holds one probe per peer, at most `kMaxProbes` (past that, probes whose window ended
// leave first; a probe that finds no room is not started and the newcomer is refused). The probes
// are also ordered by their start, so making room visits only the probes that leave. Thread-safe:
// one mutex, never held across anything but the table.

#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/route.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::mesh {

// A first message held until its probe's window ends.
struct WaitingHandshake {
  std::vector<uint8_t> message;  // the Noise message
  wire::RouteHeader route;
  wire::PeerAddr source;
};

class TakeoverProbes {
 public:
  static constexpr Nanos kWindow = std::chrono::milliseconds(750);
  static constexpr size_t kSends = 3;  // probe messages across the window
  static constexpr size_t kMaxProbes = 4096;

  enum class Verdict : uint8_t {
    Replace,  // E's peer is gone: the newcomer takes its place now
    Keep,     // E's peer answered its probe: E stays
    Probe,    // a probe of E began: send it, and hold the message until its window ends
    Wait,     // E's probe runs: hold the message in place of the one held
    Full,     // no room for a probe: E stays
  };

  // The verdict for a newcomer in `peer`'s name against `existing`, at `now_ns` (wall clock, the
  // clock of the session stamps). `known_key`: the Noise key this node now knows the peer by.
  Verdict judge(uint64_t peer, const SessionTableEntry& existing, uint64_t now_ns,
                const std::optional<std::array<uint8_t, 32>>& known_key);

  // Holds `waiting` for the running probe of `peer` (replacing what it held); false when `peer` has
  // no probe whose window still runs.
  bool hold(uint64_t peer, WaitingHandshake waiting);
  // The message held for `peer`'s probe of session `session_id`, taken out.
  std::optional<WaitingHandshake> take_held(uint64_t peer, uint64_t session_id);

  size_t size() const;
  // Probes looked at while making room so far (the ones that left, and the one found running),
  // counted.
  uint64_t visited() const;

 private:
  struct Probe {
    uint64_t session_id = 0;
    uint64_t started_ns = 0;
    uint64_t receipts = 0;  // the session's authenticated receipts when the probe began
    std::optional<WaitingHandshake> held;
  };
  // Makes room for one more probe at `now_ns`; false when none can go.
  bool make_room(uint64_t now_ns) QEL_REQUIRES(mu_);

  mutable wire::Mutex mu_;
  std::unordered_map<uint64_t, Probe> probes_ QEL_GUARDED_BY(mu_);
  std::set<std::pair<uint64_t, uint64_t>> by_start_ QEL_GUARDED_BY(mu_);  // (started_ns, peer)
  uint64_t visited_ QEL_GUARDED_BY(mu_) = 0;
};

}  // namespace qel::mesh
