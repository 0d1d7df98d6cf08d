#pragma once
// Where the node tells an observer that a multi-step update has finished, so that a reader (a test,
// the console) waits for the whole update instead of watching the first table it writes:
//   - a route record is done once the route, the links, the address book and the refloods are
//     all written or sent (or once it was refused);
//   - a dead peer's teardown is done once its session, its peer-table entry, the reports it made
//     and its links are gone;
//   - a sealed packet is done once its stream accounting and its branch's handler have run.
//
// The node holds one `CompletionSignalCell` and calls it from its receive and maintenance tasks.
// Until an observer is installed a call costs one relaxed load. Observers run on those tasks: they
// must not block or call back into the node.

#include "src/runtime/swap_slot.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace qel::mesh {

class CompletionSignals {
 public:
  virtual ~CompletionSignals() = default;
  // `applied`: stored or passed on (false: a duplicate, a refused or an own record).
  virtual void route_record_done(uint64_t origin, bool applied) = 0;
  virtual void peer_torn_down(uint64_t peer) = 0;
  virtual void packet_done(uint64_t sender, uint64_t stream_id) = 0;
};

// Holds at most one observer. Thread-safe.
class CompletionSignalCell {
 public:
  void install(std::shared_ptr<CompletionSignals> observer) {
    const bool armed = observer != nullptr;
    observer_.store(std::move(observer));
    armed_.store(armed, std::memory_order_release);
  }

  // Whether an observer is installed (to skip work done only for it).
  bool armed() const noexcept { return armed_.load(std::memory_order_relaxed); }

  void route_record_done(uint64_t origin, bool applied) const {
    if (const auto o = observer()) o->route_record_done(origin, applied);
  }
  void peer_torn_down(uint64_t peer) const {
    if (const auto o = observer()) o->peer_torn_down(peer);
  }
  void packet_done(uint64_t sender, uint64_t stream_id) const {
    if (const auto o = observer()) o->packet_done(sender, stream_id);
  }

 private:
  std::shared_ptr<CompletionSignals> observer() const {
    if (!armed_.load(std::memory_order_acquire)) return nullptr;
    return observer_.load();
  }

  runtime::SwapSlot<CompletionSignals> observer_;
  std::atomic<bool> armed_{false};
};

}  // namespace qel::mesh
