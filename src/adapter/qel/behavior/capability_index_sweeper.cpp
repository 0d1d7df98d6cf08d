#include "src/adapter/qel/behavior/capability_index_sweeper.hpp"

#include "src/runtime/periodic_task.hpp"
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
  const Clock& clock = runtime::Runtime::current().clock();
  // No shutdown of its own: the task ends with its index.
  co_await runtime::run_periodic(
      wire::Duration::from_nanos(static_cast<uint64_t>(period.count())), runtime::ShutdownSignal{},
      [&] { return sweep_once(refs, clock.now()); }, runtime::FirstPass::AfterOnePeriod);
}

}  // namespace qel::behavior
