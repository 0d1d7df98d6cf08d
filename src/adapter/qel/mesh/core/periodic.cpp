/*
 * Implements the node core's periodic work: a sweep table whose 32-byte entries carry their own
 * wall-clock stamp, the loop that trims it, and the debounced route-record broadcast.
 * `restart_status_broadcast` chooses, under the schedule's mutex, between an immediate broadcast
 * and one delayed task. `delayed_route_record_broadcast` later clears `pending` and records its
 * own start, so the two share `last_broadcast` and `pending`.
 */
#include "src/adapter/qel/mesh/core/periodic.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <limits>

namespace qel::mesh {

namespace {

// An entry: the caller's 24 bytes, then the stamp.
constexpr wire::FixedBytes<24> kHeadField{0};
// The stamp fills bytes 24 to 31, right after the head; the assertion ties this layout to the
// 32-byte `Entry`, so widening either field fails to compile.
constexpr wire::FixedInt<uint64_t> kStampField{kHeadField.end()};
static_assert(kStampField.end() == std::tuple_size_v<SweepTable::Entry>);

}  // namespace

// Floors at 0 rather than wrapping: at 5,000,000,000 µs the cutoff is 1,400,000,000. Removal keeps
// stamps equal to the cutoff, so an entry exactly one hour old stays.
uint64_t expiry_cutoff_micros(WallTime now) {
  const uint64_t us = unix_nanos(now) / 1000;
  return us > kExpiryMaxAgeMicros ? us - kExpiryMaxAgeMicros : 0;
}

SweepTable::Entry SweepTable::make_entry(const std::array<uint8_t, 24>& head, uint64_t stamp_us) {
  Entry e{};
  kHeadField.store(e.data(), head);
  kStampField.store(e.data(), stamp_us);
  return e;
}

uint64_t SweepTable::stamp_of(const Entry& entry) { return kStampField.load(entry.data()); }

void SweepTable::insert(const Entry& entry) {
  map_.update(entry, [](uint8_t*, std::optional<uint8_t>& insert) {
    insert = 1;
    return 0;
  });
}

bool SweepTable::contains(const Entry& entry) const { return map_.get(entry).has_value(); }

// Each shard is filtered under its own write lock. The entry is the map key, so its stamp is read
// from the key's bytes.
size_t SweepTable::remove_stamped_before(uint64_t cutoff_us) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) { return stamp_of(kv.first.id) < cutoff_us; });
  });
  removed_.fetch_add(removed, std::memory_order_relaxed);
  return removed;
}

asio::awaitable<void> hourly_expiry_loop(std::shared_ptr<ExpirySweepTarget> table, runtime::ShutdownSignal shutdown) {
  runtime::Runtime& rt = runtime::Runtime::current();
  runtime::Interval interval(rt.timers(), kExpirySweepPeriod);
  for (;;) {
    // The shutdown wait is taken before `is_set` is checked, so a shutdown set between the check
    // and the select still wakes it.
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    auto woke = co_await runtime::select(std::move(stop), interval.tick());
    if (woke.index() == 0) co_return;
    table->remove_stamped_before(expiry_cutoff_micros(rt.clock().wall()));
  }
}

namespace {

asio::awaitable<void> run_broadcast(RouteRecordBroadcast broadcast) { co_await broadcast(kImmediateBroadcastPasses); }

}  // namespace

// With a 10 s interval, a request 4 s after the last start spawns one delayed broadcast in 6 s. A
// further request before that one fires finds `pending` set and returns, since the delayed
// broadcast covers it. A clock reading earlier than the last start counts as zero elapsed.
void restart_status_broadcast(const std::shared_ptr<BroadcastSchedule>& schedule, wire::Duration min_interval,
                              RouteRecordBroadcast broadcast) {
  if (min_interval.is_max()) return;
  runtime::Runtime& rt = runtime::Runtime::current();
  const MonoTime now = rt.clock().now();
  const Nanos interval = min_interval.to_nanos();
  wire::MutexLock lock(schedule->mu);
  if (schedule->last_broadcast) {
    const Nanos elapsed = now > *schedule->last_broadcast ? now - *schedule->last_broadcast : Nanos::zero();
    if (elapsed < interval) {
      if (schedule->pending) return;
      schedule->pending = true;
      lock.unlock();
      rt.spawn_detached(delayed_route_record_broadcast(interval - elapsed, schedule, std::move(broadcast)));
      return;
    }
  }
  // The start is recorded under the mutex, and the task is spawned only after unlocking, so the
  // broadcast never runs with the schedule locked.
  schedule->last_broadcast = now;
  lock.unlock();
  rt.spawn_detached(run_broadcast(std::move(broadcast)));
}

asio::awaitable<void> delayed_route_record_broadcast(Nanos wait, std::shared_ptr<BroadcastSchedule> schedule,
                                                     RouteRecordBroadcast broadcast) {
  co_await runtime::sleep(std::min(wait, kLongestDeadline));
  {
    wire::MutexLock lock(schedule->mu);
    // Clearing `pending` and stamping the start before broadcasting means that a request arriving
    // during this pass schedules the next delayed broadcast instead of being dropped.
    schedule->pending = false;
    schedule->last_broadcast = runtime::Runtime::current().clock().now();
  }
  co_await broadcast(kDelayedBroadcastPasses);
}

void raise_generation(runtime::watch::Sender<uint64_t>& signal) {
  // The closure always reports a change, so the version advances and receivers wake even while the
  // value is pinned at its maximum.
  signal.send_if_modified([](uint64_t& value) {
    if (value != std::numeric_limits<uint64_t>::max()) ++value;
    return true;
  });
}

void publish_local_change(const std::shared_ptr<BroadcastSchedule>& schedule, wire::Duration status_restart_interval,
                          RouteRecordBroadcast broadcast, bool sensing_enabled,
                          runtime::watch::Sender<uint64_t>* capability_generation) {
  restart_status_broadcast(schedule, status_restart_interval, std::move(broadcast));
  if (sensing_enabled && capability_generation) raise_generation(*capability_generation);
}

wire::Duration announcement_duration(wire::Duration nat_probe_interval, wire::Duration announce_ttl_base) {
  // Example: probes every 30 s with a 60 s base give 120 s; two zero durations give 0, which is
  // raised to the 1 s floor.
  if (nat_probe_interval.is_max()) return wire::Duration::from_secs(300);
  const wire::Duration d = std::max(nat_probe_interval, announce_ttl_base).saturating_mul(2);
  return d <= wire::Duration::from_secs(1) ? wire::Duration::from_secs(1) : d;
}

}  // namespace qel::mesh
