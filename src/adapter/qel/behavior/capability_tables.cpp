/*
 * Builds a node's capability tables from one clock: a bounded index, an empty tag cache, two watch
 * senders starting at 0 and an announcement version start taken from wall time.
 */
#include "src/adapter/qel/behavior/capability_tables.hpp"

#include <chrono>
#include <utility>

namespace qel::behavior {

namespace {

std::shared_ptr<runtime::watch::Sender<uint64_t>> make_generation_signal() {
  // Only the sending half is kept; the receiver made here is dropped.
  auto [tx, rx] = runtime::watch::channel<uint64_t>(0);
  return std::make_shared<runtime::watch::Sender<uint64_t>>(std::move(tx));
}

}  // namespace

uint64_t announcement_version_start(WallTime wall) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count();
  // A wall time before the epoch clamps to 0; 1500 ms after it gives 1500.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

CapabilityTables CapabilityTables::create(const Clock& clock, std::size_t max_entries) {
  // Each signal gets its own channel, so raising `generation` leaves `change_signal` unchanged,
  // and the reverse.
  return CapabilityTables{
      .index = std::make_shared<CapabilityIndex>(clock, max_entries),
      .tag_cache = std::make_shared<PeerTagCache>(),
      .generation = make_generation_signal(),
      .change_signal = make_generation_signal(),
      .org = OrgCapabilityTables::create(),
      .local = LocalAnnounceTables::create(announcement_version_start(clock.wall())),
  };
}

}  // namespace qel::behavior
