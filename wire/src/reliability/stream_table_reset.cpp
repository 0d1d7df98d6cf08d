#include "wire/src/reliability/stream_table_reset.hpp"

#include <limits>
#include <memory>
#include <vector>

namespace qel::wire {

std::size_t reset_stream_table(StreamTable& table, ManualClock& clock) {
  std::vector<std::shared_ptr<StreamEntry>> entries;
  table.snapshot_streams(entries);
  std::size_t closed = 0;
  for (const std::shared_ptr<StreamEntry>& e : entries) {
    closed += table.close_stream(e->id(), table.session_id(), e->generation()) == CloseStatus::kClosed ? 1 : 0;
  }
  (void)table.take_pending_resets();
  // A close record lasts `kCloseMemory`; the sweep forgets every record at least that old.
  clock.advance(StreamTable::kCloseMemory);
  table.sweep_idle_streams(StreamTable::kUnboundedTimeout, std::numeric_limits<uint64_t>::max());
  return closed;
}

}  // namespace qel::wire
