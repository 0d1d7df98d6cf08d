#include "src/adapter/qel/behavior/capability_index.hpp"

namespace qel::behavior {

void CapabilityIndex::set_event_hook(std::shared_ptr<CapabilityEventHook> hook) {
  std::unique_lock l(hook_lock_);
  hook_ = std::move(hook);
}

std::shared_ptr<CapabilityEventHook> CapabilityIndex::event_hook() const {
  std::shared_lock l(hook_lock_);
  return hook_;
}

void CapabilityIndex::bump_generation() {
  {
    std::lock_guard l(generation_mutex_);
    if (generation_ < UINT64_MAX) ++generation_;
  }
  changed_.notify_waiters();
}

uint64_t CapabilityIndex::generation() const {
  std::lock_guard l(generation_mutex_);
  return generation_;
}

}  // namespace qel::behavior
