#pragma once
// The node's own route record, and the status broadcast that pushes it to every peer when the
// node's state changes (the maintenance loop sends it once per tick besides).
//
// `build_route_record` takes the next record sequence (a node's first record carries 0), the
// node's capability status under its read lock (summary value = the capability fingerprint,
// summary version = the update counter, saturating at 2^32 - 1, and bytes 64..71 = the packed
// summary of the stored set, all zero without one) and counts the record as built: origin key,
// sequence, the route state's TTL, hop count 0, the wall clock in microseconds (0 before the
// Unix epoch), the status byte, state byte 0.
//
// `status_broadcast` runs `passes` passes; from the second on it first sleeps 50 ms. Each pass
// builds a fresh record, snapshots the session addresses that are not blocked (one shard read
// lock at a time) and sends the 72 bytes to each in turn with `Transport::send_to`, awaiting each
// send; errors are ignored. It runs to its end once started.

#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/swap_slot.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>

namespace qel::mesh {

inline constexpr Nanos kBroadcastPassGap = std::chrono::milliseconds(50);

RouteRecordBytes build_route_record(RouteState& state);

struct StatusBroadcastJob {
  std::shared_ptr<RouteState> routes;
  std::shared_ptr<const SessionTable> sessions;
  std::shared_ptr<const BlockedAddrSet> blocked;
  std::shared_ptr<adapter::Transport> transport;
};

// A task body for the calling thread's runtime (its clock times the gap between passes).
asio::awaitable<void> status_broadcast(StatusBroadcastJob job, uint8_t passes);

// A job filled in once its parts exist; a broadcast before that sends nothing.
using StatusBroadcastCell = runtime::SwapSlot<const StatusBroadcastJob>;

// The broadcast action over the job in `cell`.
RouteRecordBroadcast broadcast_through(std::shared_ptr<StatusBroadcastCell> cell);

}  // namespace qel::mesh
