#include "wire/src/nonce_counter.hpp"

#include "wire/src/bug.hpp"

namespace qel::wire {

uint64_t NonceCounter::take(uint64_t session_id) {
  uint64_t v = next_.load(std::memory_order_relaxed);
  for (;;) {
    // The last value is never handed out: the counter stops one short of wrapping.
    if (v == UINT64_MAX) bug("packet nonce counter of session {:016x} exhausted", session_id);
    if (next_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) return v;
  }
}

}  // namespace qel::wire
