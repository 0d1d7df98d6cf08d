/*
 * Queues the credit grants owed to peers and builds the node's stream tables. `record` lets the
 * stream's own pending mark turn away duplicates, appends under the mutex and wakes the sender;
 * `take` hands the sender the whole list at once by swapping it out.
 */
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"

#include "wire/src/mutex.hpp"

namespace qel::mesh {

void PendingGrantTable::record(const std::shared_ptr<wire::PeerSession>& session,
                               const std::shared_ptr<wire::StreamEntry>& stream, const wire::PeerAddr& addr) {
  if (!stream->mark_grant_pending()) return;  // queued already; the sender reads the newer total
  {
    wire::MutexLock lock(mu_);
    pending_.push_back(PendingGrant{session, stream, addr});
  }
  // The wake comes after the lock is released, so a woken sender that calls `take` does not find
  // the mutex still held.
  notify_.notify_one();
}

void PendingGrantTable::take(std::vector<PendingGrant>& out) {
  out.clear();
  wire::MutexLock lock(mu_);
  out.swap(pending_);
}

size_t PendingGrantTable::size() const {
  wire::MutexLock lock(mu_);
  return pending_.size();
}

StreamTables StreamTables::create() {
  return StreamTables{
      .grants = std::make_shared<PendingGrantTable>(),
      .credit = std::make_shared<runtime::Notify>(),
      .ack_ranges = std::make_shared<AckRangesCache>(),
      .stream_restart = std::make_shared<StreamRestartCache>(),
      .counters = std::make_shared<StreamControlCounters>(),
      .flush = std::make_shared<FlushWake>(),
  };
}

}  // namespace qel::mesh
