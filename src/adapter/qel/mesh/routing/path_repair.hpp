#pragma once
// Path repair: after reporter S said it lost its adjacency to node N and N was left without an
// address, look for another way to N through the link table, not through S (the edge from this
// node to S is left out of the search), and offer the first hop of that way to the address book
// as N's secondary candidate.
//
// The dispatcher admits at most `kMaxPathRepairs` repairs at once: `admit_path_repair` takes a
// slot of the shared in-flight counter (or none when all are taken), and the task gives it back
// when it ends, however it ends (`PathRepairSlot`). The task itself, which forwards the report
// when no way is found, is `path_repair_task` (adjacency_report.hpp).

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/peer_address_resolver.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

inline constexpr uint64_t kMaxPathRepairs = 64;

struct PathRepair {
  std::shared_ptr<const RouteState> routes;
  std::shared_ptr<AddressBook> book;
  std::shared_ptr<const PeerAddrMap> peer_addrs;       // where each neighbour's session is
  std::shared_ptr<const AddressIndex> address_index;  // session address -> node id
  std::shared_ptr<const PeerTable> peers;
  uint64_t peer = 0;      // N: the node to find a way to
  uint64_t reporter = 0;  // S: the node that lost it
  PeerAddr reference;     // S's session address when its report came
};

// Takes one slot of `in_flight` unless `limit` are taken already. Returns whether it did.
bool admit_path_repair(std::atomic<uint64_t>& in_flight, uint64_t limit = kMaxPathRepairs);

// The search and its outcome, run synchronously: a path to N that avoids the edge (own, S), whose
// first hop is not S, has a session address in the peer-address map, and that address is another
// live session address of the first hop than the reference; then N's secondary becomes (that
// address, via the first hop, rank max(path length in nodes, 2)). Returns whether it merged one.
bool repair_path(const PathRepair& repair);

// A path-repair slot: gives its count back when released. Held by the task's frame, so the slot
// comes back even when the task is aborted before it first runs.
class PathRepairSlot {
 public:
  explicit PathRepairSlot(std::shared_ptr<std::atomic<uint64_t>> counter) : counter_(std::move(counter)) {}
  PathRepairSlot(const PathRepairSlot&) = delete;
  PathRepairSlot& operator=(const PathRepairSlot&) = delete;
  ~PathRepairSlot() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

}  // namespace qel::mesh
