/*
 * Draws a runtime instance id from the system's random source, falling back to mixing wall time, a
 * counter and the process id.
 */
#include "src/adapter/qel/grivix/instance_id.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/random.hpp"

#include <unistd.h>

#include <array>
#include <atomic>

namespace qel::grivix {

uint64_t draw_instance_id(const Clock& clock) {
  std::array<uint8_t, 8> bytes{};
  // Random bytes are used only when the source reports success.
  if (wire::random_bytes(bytes)) return wire::load_le<uint64_t>(bytes.data());
  // The counter keeps fallback draws within the same process and nanosecond distinct.
  static std::atomic<uint64_t> counter{0};
  return unix_nanos(clock.wall()) ^ counter.fetch_add(1, std::memory_order_relaxed) ^
         (static_cast<uint64_t>(::getpid()) << 32);
}

}  // namespace qel::grivix
