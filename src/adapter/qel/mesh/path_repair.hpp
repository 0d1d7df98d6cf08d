#pragma once
// Path repair: after a peer's adjacency changed, look for another way to it than the direct edge
// and offer the first hop of that way to the address book as a secondary candidate.
//
// The dispatcher admits at most `kMaxPathRepairs` repairs at once: `admit_path_repair` takes a
// slot of the shared in-flight counter (or none when all are taken), and the task gives it back
// when it ends, however it ends.

#include "src/adapter/qel/mesh/address_book.hpp"
#include "src/adapter/qel/mesh/route_state.hpp"
#include "src/runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qel::mesh {

inline constexpr uint64_t kMaxPathRepairs = 64;

struct PathRepair {
  std::shared_ptr<const RouteState> routes;
  std::shared_ptr<AddressBook> book;
  // The address at which a neighbour is reached (the node's peer-address map).
  std::function<std::optional<PeerAddr>(uint64_t node_id)> neighbour_addr;
  uint64_t peer = 0;
  // The admission counter the slot was taken from; released when the task ends. May be null.
  std::shared_ptr<std::atomic<uint64_t>> in_flight;
};

// Takes one slot of `in_flight` unless `limit` are taken already. Returns whether it did.
bool admit_path_repair(std::atomic<uint64_t>& in_flight, uint64_t limit = kMaxPathRepairs);

// The repair itself: a path to the peer avoiding the edge (own, peer); when one is found and its
// first hop has an address, merges (peer, that address, via the first hop, rank max(path keys, 2)).
// Returns whether it merged a candidate. Runs synchronously.
bool repair_path(const PathRepair& repair);

namespace detail {

struct PathRepairSlot {
  std::shared_ptr<std::atomic<uint64_t>> counter;
  PathRepairSlot() = default;
  PathRepairSlot(const PathRepairSlot&) = delete;
  PathRepairSlot& operator=(const PathRepairSlot&) = delete;
  ~PathRepairSlot() {
    if (counter) counter->fetch_sub(1, std::memory_order_acq_rel);
  }
};

// The slot is a parameter so that the coroutine frame owns it: it comes back even when the task
// is aborted before it first runs.
inline asio::awaitable<bool> path_repair_task(PathRepair repair, std::shared_ptr<PathRepairSlot> slot) {
  (void)slot;
  co_return repair_path(repair);
}

}  // namespace detail

// Hands one repair to the runtime as a task of its own and returns its join handle. (Defined here
// so that only the code that spawns repairs instantiates the task machinery.)
inline runtime::JoinHandle<bool> spawn_path_repair(runtime::Runtime& rt, PathRepair repair) {
  auto slot = std::make_shared<detail::PathRepairSlot>();
  slot->counter = repair.in_flight;
  return rt.spawn(detail::path_repair_task(std::move(repair), std::move(slot)));
}

}  // namespace qel::mesh
