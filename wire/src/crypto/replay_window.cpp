/*
 * Keeps a 1024-bit record of accepted counters below next_: older counters test and set one bit,
 * newer ones shift the record up and become bit 0.
 */
#include "wire/src/crypto/replay_window.hpp"

#include <limits>

namespace qel::wire {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

bool ReplayWindow::check_and_update(uint64_t counter) noexcept {
  if (counter == kMax || next_ == kMax) return false;

  if (counter < next_) {
    // E.g. next_ 10, counter 7: age 2, so bit 2.
    const uint64_t age = next_ - 1 - counter;
    if (age >= kWindowBits) return false;
    const uint64_t mask = uint64_t{1} << (age % 64);
    uint64_t& word = bitmap_[age / 64];
    if (word & mask) return false;
    word |= mask;
    return true;
  }

  const uint64_t distance = counter - next_;
  // A jump of 1023 or more would shift every bit out, so the record is cleared.
  if (distance >= kWindowBits - 1) {
    bitmap_.fill(0);
  } else {
    shift_up(distance + 1);
  }
  bitmap_[0] |= 1;
  next_ = counter + 1;
  return true;
}

void ReplayWindow::shift_up(uint64_t by) noexcept {
  const int words = static_cast<int>(by / 64);
  const unsigned bits = static_cast<unsigned>(by % 64);
  for (int i = kWords - 1; i >= 0; --i) {
    const int src = i - words;
    uint64_t moved = 0;
    if (src >= 0) {
      moved = bitmap_[src] << bits;
      if (bits != 0 && src >= 1) moved |= bitmap_[src - 1] >> (64 - bits);
    }
    bitmap_[i] = moved;
  }
}

}  // namespace qel::wire
