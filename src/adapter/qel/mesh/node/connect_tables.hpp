#pragma once
// The node's connect tables: the handshakes this node has in flight, the connect scheduler's
// per-peer state, its counters and its wake-up, the node's way back into the mesh, the hooks through
// which the session layer reads and sends capability announcements, and the probes of sessions a
// newcomer in their peer's name would replace.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking; the
// counters are relaxed atomics, only ever incremented.

#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/upkeep/way_back_table.hpp"
#include "src/adapter/qel/mesh/sessions/announcement_replays.hpp"
#include "src/adapter/qel/mesh/sessions/pending_handshake.hpp"
#include "src/adapter/qel/mesh/sessions/takeover_probe.hpp"
#include "src/runtime/notify.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

struct ConnectStats {
  std::atomic<uint64_t> dials{0};        // dials the connect tasks started
  std::atomic<uint64_t> established{0};  // sessions they installed
  std::atomic<uint64_t> busy_skips{0};   // dials put off because the session was in use
};

struct ConnectTables {
  std::shared_ptr<InFlightHandshakes> in_flight;
  std::shared_ptr<ReconnectTable> reconnect;
  std::shared_ptr<ConnectStats> stats;
  std::shared_ptr<AnnouncementHookSlot> announcements;  // the defaults until installed
  std::shared_ptr<TakeoverProbes> probes;               // of sessions a newcomer would replace
  std::shared_ptr<WayBackTable> way_back;
  std::shared_ptr<AnnouncementReplays> replays;  // of held announcements to new peers, so many at a time
  // Asks the connect scheduler for a pass now (`notify_one`: a request made while none waits is
  // kept for the next wait).
  std::shared_ptr<runtime::Notify> wake;

  // Every table empty, the counters at 0. The clock must outlive the tables.
  static ConnectTables create(const Clock& clock) {
    return ConnectTables{std::make_shared<InFlightHandshakes>(), std::make_shared<ReconnectTable>(clock),
                         std::make_shared<ConnectStats>(),       std::make_shared<AnnouncementHookSlot>(),
                         std::make_shared<TakeoverProbes>(),     std::make_shared<WayBackTable>(),
                         std::make_shared<AnnouncementReplays>(), std::make_shared<runtime::Notify>()};
  }
};

}  // namespace qel::mesh
