#pragma once
// The node's qRPC service registry as its announcements read it: each service's name and who may
// learn of it, and a generation raised by every change, so that a stored announcement can tell
// that the services changed since it was built.
//
// Nothing in the console registers a service; `put` and `remove` are how a service host (and a
// test) fills it. Thread-safe: the map sits behind a mutex, the generation is an atomic that
// changes after the map does.

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::behavior {

class ServiceRegistry {
 public:
  // Adds the service, or changes its visibility; raises the generation.
  void put(std::string name, ServiceVisibility visibility);
  // Removes the service; raises the generation when it was registered.
  bool remove(const std::string& name);

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The service's visibility; none when it is not registered.
  std::optional<ServiceVisibility> visibility_of(const std::string& name) const;
  // Every service, in name order.
  std::vector<ServiceEntry> entries() const;

 private:
  mutable wire::Mutex mu_;
  std::map<std::string, ServiceVisibility> services_ QEL_GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};
};

}  // namespace qel::behavior
