#pragma once
// Checks three 32-byte keys against a reference, counting refusals in the caller's statistics.
// Thread-safe (the counters are atomic).

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace qel::mesh {

using Key32 = std::array<uint8_t, 32>;

struct KeyTripleCounters {
  std::atomic<uint64_t>& rejected;            // every mismatch
  std::atomic<uint64_t>& first_key_mismatch;  // mismatches of the first key
};

struct KeyTripleResult {
  std::optional<uint8_t> mismatch;  // index 0, 1 or 2 of the first key that differs
  Key32 key{};                      // the reference, when all three match

  bool matched() const noexcept { return !mismatch; }
};

inline KeyTripleResult check_key_triple(const Key32& reference, const Key32& k0, const Key32& k1, const Key32& k2,
                                        KeyTripleCounters counters) {
  const auto reject = [&](uint8_t index) {
    counters.rejected.fetch_add(1, std::memory_order_relaxed);
    if (index == 0) counters.first_key_mismatch.fetch_add(1, std::memory_order_relaxed);
    return KeyTripleResult{index, {}};
  };
  if (reference != k0) return reject(0);
  if (reference != k1) return reject(1);
  if (reference != k2) return reject(2);
  return KeyTripleResult{std::nullopt, reference};
}

}  // namespace qel::mesh
