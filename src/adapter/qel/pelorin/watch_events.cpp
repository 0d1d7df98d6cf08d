/*
 * Turns a watch event into the fixed 49 bytes its keyed hash reads, and records events so that the
 * history's ring and duplicate set hold the same events.
 */
#include "src/adapter/qel/pelorin/watch_events.hpp"

namespace qel::pelorin {

std::array<uint8_t, 49> WatchEvent::bytes() const noexcept {
  std::array<uint8_t, 49> b{};
  for (size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(peer >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(session >> (8 * i));
  }
  if (peer_key) {
    b[16] = 1;
    for (size_t i = 0; i < 32; ++i) b[17 + i] = (*peer_key)[i];
  }
  return b;
}

bool WatchEventHistory::record(const WatchEvent& event) {
  if (!seen_.insert(event).second) return false;
  ring_.push_back(event);
  // The 1025th distinct event makes the ring 1025 long, so the oldest event leaves both the set
  // and the ring.
  if (ring_.size() > kCapacity) {
    seen_.erase(ring_.front());
    ring_.pop_front();
  }
  return true;
}

}  // namespace qel::pelorin
