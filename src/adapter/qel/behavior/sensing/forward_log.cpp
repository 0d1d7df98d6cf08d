#include "src/adapter/qel/behavior/sensing/forward_log.hpp"

#include "src/runtime/instant.hpp"

#include <chrono>

namespace qel::sensing {

namespace {

constexpr auto kStale = std::chrono::milliseconds(100);

}  // namespace

bool InterestForwardLog::should_forward(uint64_t node, const Key32& interest_key, uint32_t window_nanos, MonoTime now) {
  const bool forward = map_.update(NodeInterestKey{node, interest_key}, [&](MonoTime* last, std::optional<MonoTime>& insert) {
    if (!last) {
      insert = now;
      return true;
    }
    const Duration elapsed = runtime::elapsed_between(*last, now);
    if (elapsed.secs() >= 1 || elapsed.subsec_nanos() >= window_nanos) {
      *last = now;
      return true;
    }
    return false;
  });
  if (map_.size() > kCleanAbove) {
    map_.for_each_shard_write([&](auto& shard) {
      std::erase_if(shard, [&](const auto& kv) { return now - kv.second >= kStale; });
    });
  }
  return forward;
}

}  // namespace qel::sensing
