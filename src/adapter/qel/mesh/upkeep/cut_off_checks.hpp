#pragma once
// Departures whose cut-off check waits: a session the node takes away itself (the session bound
// evicting it for a newcomer, in that newcomer's handshake) runs the peer-down hook at once, and
// the hook ends what the departed node itself held and served there and then; which other serving
// nodes the departure cut off (those reached at its session address, and those with no address
// and no live session), and the address-book candidates that lead through it, are left to the
// next teardown pass, in one walk of the serving nodes and one of the book for every departure
// noted since, or at once for the whole batch when `kBatch` wait. A handshake thus costs no walk
// of the sensing tables or the address book, which other senders fill.
//
// The check itself is the hook's: `install` hands it over (the hook holds this table, so the
// check holds the hook's state weakly). Thread-safe: one mutex, held for one call and never
// while the check runs.

#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {

// A departed peer, the session it held when it went and that session's address (in the session
// table, and in the peer-address map).
struct Departure {
  uint64_t node = 0;
  uint64_t session_id = 0;
  std::optional<wire::PeerAddr> session_addr;
  std::optional<wire::PeerAddr> peer_addr;
};

class CutOffChecks {
 public:
  static constexpr size_t kBatch = 4096;
  using Check = std::function<void(std::span<const Departure>)>;

  void install(Check check);
  // Notes the departure; once `kBatch` wait, checks them all now.
  void defer(Departure departure);
  // Checks every departure noted, in one call of the check; nothing when none waits.
  void run();
  size_t waiting() const;

  // Serving nodes the checks looked at since the table was made (the check counts them here).
  void count_tested(uint64_t n) { tested_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t tested() const { return tested_.load(std::memory_order_relaxed); }

 private:
  mutable wire::Mutex mu_;
  std::vector<Departure> waiting_ QEL_GUARDED_BY(mu_);
  std::shared_ptr<const Check> check_ QEL_GUARDED_BY(mu_);
  std::atomic<uint64_t> tested_{0};
};

}  // namespace qel::mesh
