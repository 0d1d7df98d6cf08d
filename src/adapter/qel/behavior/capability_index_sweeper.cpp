#include "src/adapter/qel/behavior/capability_index_sweeper.hpp"

#include "src/runtime/runtime.hpp"

namespace qel::behavior {

namespace {

// One pass; false when the index is gone and the task should end.
bool sweep_once(const CapabilitySweeperRefs& refs, MonoTime now) {
  auto table = refs.table.lock();
  auto postings = refs.postings.lock();
  auto stats = refs.stats.lock();
  auto generation = refs.generation.lock();
  if (!table || !postings || !stats || !generation) return false;
  sweep_expired_entries(*table, *postings, *stats, *generation, now);
  return true;
}

}  // namespace

asio::awaitable<void> run_capability_index_sweeper(CapabilitySweeperRefs refs, Nanos period,
                                                   std::shared_ptr<const void> life) {
  (void)life;  // held by the frame until the task ends
  runtime::Runtime& rt = runtime::Runtime::current();
  runtime::Interval interval(rt.timers(), period);
  co_await interval.tick();  // due at once: the first pass comes one period after the start
  for (;;) {
    co_await interval.tick();
    if (!sweep_once(refs, rt.clock().now())) co_return;
  }
}

}  // namespace qel::behavior
