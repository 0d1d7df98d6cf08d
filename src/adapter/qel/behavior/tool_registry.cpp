/*
 * Holds registrations in a map under one mutex and hands out a cached snapshot vector that `list`
 * builds lazily. `put` and a successful `remove` drop the cache so that the next `list` rebuilds
 * it.
 */
#include "src/adapter/qel/behavior/tool_registry.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <utility>

namespace qel::behavior {

void ToolRegistry::put(ToolRegistration tool) {
  wire::MutexLock lock(mu_);
  // The key is copied before `tool` is moved into the map.
  std::string key = tool.tool_id;
  tools_[std::move(key)] = std::move(tool);
  cached_.reset();
}

bool ToolRegistry::remove(const std::string& tool_id) {
  wire::MutexLock lock(mu_);
  if (tools_.erase(tool_id) == 0) return false;
  cached_.reset();
  return true;
}

std::shared_ptr<const std::vector<ToolRegistration>> ToolRegistry::list() const {
  wire::MutexLock lock(mu_);
  if (!cached_) {
    auto built = std::make_shared<std::vector<ToolRegistration>>();
    built->reserve(std::max<size_t>(4, tools_.size()));
    for (const auto& [id, tool] : tools_) built->push_back(tool);
    cached_ = std::move(built);
  }
  return cached_;
}

}  // namespace qel::behavior
