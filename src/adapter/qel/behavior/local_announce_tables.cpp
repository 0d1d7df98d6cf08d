/*
 * Each announce table sits behind a shared pointer, so copies of the tables see the same objects;
 * base capabilities guard an optional set with a reader-writer lock.
 */
#include "src/adapter/qel/behavior/local_announce_tables.hpp"

#include "wire/src/mutex.hpp"

#include <utility>

namespace qel::behavior {

void BaseCapabilities::replace(CapabilitySet set) {
  wire::MutexLock lock(mu_);
  set_ = std::move(set);
}

CapabilitySet BaseCapabilities::copy() const {
  wire::ReaderLock lock(mu_);
  // Before the first replace this yields an empty set; stored() tells that apart from an empty set
  // that was replaced in.
  return set_ ? *set_ : CapabilitySet{};
}

bool BaseCapabilities::stored() const {
  wire::ReaderLock lock(mu_);
  return set_.has_value();
}

// Separate create calls share nothing, and the version counter starts at version_start.
LocalAnnounceTables LocalAnnounceTables::create(uint64_t version_start) {
  return LocalAnnounceTables{
      .lock = std::make_shared<AnnounceLock>(),
      .base = std::make_shared<BaseCapabilities>(),
      .services = std::make_shared<ServiceRegistry>(),
      .tools = std::make_shared<ToolRegistry>(),
      .version = std::make_shared<std::atomic<uint64_t>>(version_start),
      .stored = std::make_shared<runtime::SwapSlot<const LocalAnnouncement>>(),
      .counters = std::make_shared<LocalAnnounceCounters>(),
      .send = std::make_shared<AnnounceSendState>(),
  };
}

}  // namespace qel::behavior
