#pragma once
// Replay protection for the 64-bit packet counters of one session.
//
// A counter is accepted at most once. The window remembers the 1024 counters just below the
// highest one accepted, so packets may arrive up to 1023 positions out of order; anything older is
// refused as too old to judge. Counter 2^64 - 1 is never accepted, and once 2^64 - 2 has been
// accepted the session's counter space is used up and every counter is refused.
//
// Not synchronised: the session serialises calls under its replay lock. Constant time per call
// and no allocation.

#include <array>
#include <cstdint>

namespace qel::wire {

class ReplayWindow {
 public:
  static constexpr uint64_t kWindowBits = 1024;

  ReplayWindow() = default;

  // Call only after the packet's tag verified. Returns true and records the counter when it is
  // accepted; returns false and changes nothing when it is refused (replay, too old, or the
  // counter space is used up). A refusal is not an error: the caller drops the packet.
  bool check_and_update(uint64_t counter) noexcept;

  // One more than the highest counter accepted so far; 0 before the first.
  uint64_t next() const noexcept { return next_; }

 private:
  static constexpr int kWords = 16;

  // Moves every remembered counter `by` (1 ... 1023) positions towards higher ages.
  void shift_up(uint64_t by) noexcept;

  // Bit k (word k / 64, bit k % 64) is set when counter next - 1 - k was accepted.
  std::array<uint64_t, kWords> bitmap_{};
  uint64_t next_ = 0;
};

}  // namespace qel::wire
