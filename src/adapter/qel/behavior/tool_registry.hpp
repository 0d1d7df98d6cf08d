#pragma once
// The node's registered AI tools as its announcements read them, keyed by `tool_id`, with a shared
// list of all registrations that is built on first read and kept until the next change.
//
// Nothing in the console registers a tool; `put` and `remove` are how a tool host (and a test)
// fills it. Thread-safe: one mutex guards the map and the cached list; a list handed out never
// changes.

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::behavior {

class ToolRegistry {
 public:
  // Adds the registration, or replaces the one of the same `tool_id`.
  void put(ToolRegistration tool);
  bool remove(const std::string& tool_id);

  // Every registration, in `tool_id` order; empty when none is registered.
  std::shared_ptr<const std::vector<ToolRegistration>> list() const;

 private:
  mutable wire::Mutex mu_;
  std::map<std::string, ToolRegistration> tools_ QEL_GUARDED_BY(mu_);
  mutable std::shared_ptr<const std::vector<ToolRegistration>> cached_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::behavior
