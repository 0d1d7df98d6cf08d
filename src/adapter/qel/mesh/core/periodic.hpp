#pragma once
// The node core's own periodic work: the hourly expiry sweep, the change watcher, and the
// debounced status broadcast that publishing a local change requests.
//
// The loops are task bodies for the node's start to spawn. Each takes what it touches as
// arguments (the table it sweeps, the change signal, the node through its self-reference cell,
// the broadcast as an action) and the node's `ShutdownSignal`; each ends by itself on shutdown.
// Every wait reads the runtime's clock, so tests drive them with a manual clock.
//
// Fatal: none. The loops report no errors; the announce and broadcast actions report their own.

#include "src/runtime/once_cell.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::mesh {

// ---- hourly expiry sweep -------------------------------------------------------------------

inline constexpr Nanos kExpirySweepPeriod = std::chrono::seconds(300);
inline constexpr uint64_t kExpiryMaxAgeMicros = 3'600'000'000;

// The sweep's cutoff for a wall-clock reading: microseconds since the Unix epoch less one hour;
// 0 before the epoch or within the first hour after it.
uint64_t expiry_cutoff_micros(WallTime now);

// What the hourly sweep needs of the table it keeps bounded. The implementation removes every
// entry whose wall-clock stamp (microseconds since the Unix epoch) is below `cutoff_us`, taking
// one shard's write lock at a time, and returns how many it removed. Thread-safe.
class ExpirySweepTarget {
 public:
  virtual ~ExpirySweepTarget() = default;
  virtual size_t remove_stamped_before(uint64_t cutoff_us) = 0;
};

// The node's sweep table (its aged-entry table): 32-byte entries whose last 8 bytes are the
// stamp, little-endian; entries older than one hour are removed and counted, by the hourly sweep
// and by the node's periodic sweep.
class SweepTable final : public ExpirySweepTarget {
 public:
  using Entry = std::array<uint8_t, 32>;

  static Entry make_entry(const std::array<uint8_t, 24>& head, uint64_t stamp_us);
  static uint64_t stamp_of(const Entry& entry);

  void insert(const Entry& entry);
  bool contains(const Entry& entry) const;
  size_t size() const { return map_.size(); }

  size_t remove_stamped_before(uint64_t cutoff_us) override;
  // Removes the entries more than one hour old at `now`; returns how many.
  size_t remove_aged(WallTime now) { return remove_stamped_before(expiry_cutoff_micros(now)); }
  // Entries removed so far.
  uint64_t removed() const { return removed_.load(std::memory_order_relaxed); }

 private:
  wire::ShardedMap<Entry, uint8_t> map_;
  std::atomic<uint64_t> removed_{0};
};

// Every 300 s (the first pass at once) removes the entries more than one hour old by the
// runtime's wall clock; an entry exactly one hour old stays. Ends on shutdown.
asio::awaitable<void> hourly_expiry_loop(std::shared_ptr<ExpirySweepTarget> table, runtime::ShutdownSignal shutdown);

// ---- status broadcast ----------------------------------------------------------------------

// When the status broadcast last started and whether a delayed one is scheduled. One per node.
struct BroadcastSchedule {
  wire::Mutex mu;
  std::optional<MonoTime> last_broadcast QEL_GUARDED_BY(mu);
  bool pending QEL_GUARDED_BY(mu) = false;
};

// Sends the node's route record to every peer session, `passes` times (a fresh record each pass);
// it captures shared references to the tables it needs. Called once per broadcast, from a
// short-lived detached task of its own, so it reports its failures itself and must not throw (a
// failed detached task is a bug).
using RouteRecordBroadcast = std::function<asio::awaitable<void>(uint8_t passes)>;

// Passes of an immediate broadcast (the second, 50 ms later, covers a lost first one) and of a
// delayed one (requests that arrived meanwhile are already covered by the wait).
inline constexpr uint8_t kImmediateBroadcastPasses = 2;
inline constexpr uint8_t kDelayedBroadcastPasses = 1;

// Starts a status broadcast at most once per `min_interval`: at once (two passes) when the last
// one is at least that old (or there was none), else one delayed broadcast (one pass) at the end
// of the interval, which covers every request made meanwhile. The largest duration switches
// broadcasts off. Spawns on the calling thread's runtime and returns at once.
void restart_status_broadcast(const std::shared_ptr<BroadcastSchedule>& schedule, wire::Duration min_interval,
                              RouteRecordBroadcast broadcast);

// The delayed broadcast's task body: sleeps `wait` (capped at 946,080,000 s), records the start in
// the schedule (clearing pending), then broadcasts one pass.
asio::awaitable<void> delayed_route_record_broadcast(Nanos wait, std::shared_ptr<BroadcastSchedule> schedule,
                                                     RouteRecordBroadcast broadcast);

// Raises a generation signal: the value grows by one (staying at 2^64 - 1 once there) and the
// version always advances, waking receivers.
void raise_generation(runtime::watch::Sender<uint64_t>& signal);

// The node's publication of a local change: requests the status broadcast with
// `status_restart_interval`, then, when sensing is enabled, raises the capability index's
// generation signal (which may be null when sensing has no index).
void publish_local_change(const std::shared_ptr<BroadcastSchedule>& schedule, wire::Duration status_restart_interval,
                          RouteRecordBroadcast broadcast, bool sensing_enabled,
                          runtime::watch::Sender<uint64_t>* capability_generation);

// ---- change watcher ------------------------------------------------------------------------

struct ChangeWatcherSettings {
  wire::Duration change_debounce; // the largest duration switches the watcher off
  wire::Duration nat_probe_interval;
  wire::Duration announce_ttl_base;
};

// How long the watcher's capability announcements run: 300 s when `nat_probe_interval` is the
// largest duration, else twice the larger of the two (saturating), at least 1 s.
wire::Duration announcement_duration(wire::Duration nat_probe_interval, wire::Duration announce_ttl_base);

inline constexpr Nanos kSelfReferencePoll = std::chrono::milliseconds(200);

// What the watcher calls on the node: the capability announcement for a duration (awaited, its
// result dropped; shutdown does not interrupt it) and the publication of the local change.
// Neither throws.
template <typename Node>
concept ChangeWatcherNode = requires(Node& node, wire::Duration d) {
  { node.announce_capabilities(d) };
  { node.publish_local_change() };
};

template <typename Node>
using SelfReferenceCell = runtime::OnceCell<std::weak_ptr<Node>>;

// Waits for changes of the node's change signal; after `change_debounce` (which covers every
// change raised meanwhile) runs the node's capability announcement for the announcement
// duration, waits for it, then publishes the local change. Subscribe `changes` when the loop is
// spawned so that it sees only later changes. Holds the node strongly only from the end of a
// change's wait to the end of its publication; waits (polling every 200 ms) while the cell is
// still empty. Ends on shutdown, when the node is gone, or when every sender of the signal is.
template <ChangeWatcherNode Node>
asio::awaitable<void> change_watcher(ChangeWatcherSettings settings, std::shared_ptr<const SelfReferenceCell<Node>> self,
                                     runtime::watch::Receiver<uint64_t> changes, runtime::ShutdownSignal shutdown) {
  if (settings.change_debounce.is_max()) {
    auto stop = shutdown.notified();
    if (!shutdown.is_set()) co_await std::move(stop);
    co_return;
  }
  const wire::Duration announce_for = announcement_duration(settings.nat_probe_interval, settings.announce_ttl_base);
  const Nanos debounce = settings.change_debounce.to_nanos();
  for (;;) {
    {
      auto stop = shutdown.notified();
      if (shutdown.is_set()) co_return;
      auto woke = co_await runtime::select(std::move(stop), changes.changed());
      if (woke.index() == 0) co_return;
      if (!std::get<1>(woke)) co_return;  // every sender is gone
    }
    while (!self->is_set()) {
      auto stop = shutdown.notified();
      if (shutdown.is_set()) co_return;
      auto woke = co_await runtime::select(std::move(stop), runtime::sleep(kSelfReferencePoll));
      if (woke.index() == 0) co_return;
    }
    std::shared_ptr<Node> node = self->get()->lock();
    if (!node) co_return;
    {
      auto stop = shutdown.notified();
      if (shutdown.is_set()) co_return;
      auto woke = co_await runtime::select(std::move(stop), runtime::sleep(debounce));
      if (woke.index() == 0) co_return;
    }
    changes.mark_seen();
    auto announced = node->announce_capabilities(announce_for);
    (void)co_await std::move(announced);
    node->publish_local_change();
    node.reset();
  }
}

}  // namespace qel::mesh
