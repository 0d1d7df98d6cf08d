/*
 * Implements the registry's sharded lookup, insert and removal, and two entry helpers that
 * complete pending calls. A node's shard is chosen by hashing its instance number, so each shard's
 * reader/writer lock guards only its own map. Completing calls has two phases: outcomes are
 * recorded under the entry's mutex into a `CallCompletions`, and those completions run only after
 * the mutex is released, either here or, for the four-argument `publish_watch_event`, by the
 * caller.
 */
#include "src/adapter/qel/mesh/core/node_registry.hpp"

#include "wire/src/mutex.hpp"

namespace qel::mesh {

size_t fail_all_pending_calls(NodeEntry& entry, const pelorin::CallOutcome& outcome) {
  pelorin::CallCompletions completions;
  size_t done;
  {
    // Completions are collected inside this scope and run only once it closes, so their signals
    // and callbacks never run under the entry mutex.
    wire::MutexLock lock(entry.mutex);
    done = pelorin::fail_all_pending_calls(entry.pending, outcome, completions);
  }
  completions.run();
  return done;
}

void publish_watch_event(NodeRegistry& registry, uint64_t instance, const pelorin::WatchEvent& event,
                         pelorin::CallCompletions& completions) {
  // The returned shared_ptr keeps the entry alive even if `remove` runs at the same time; the
  // event is then recorded in an entry that is no longer registered.
  const std::shared_ptr<NodeEntry> entry = registry.get(instance);
  if (!entry) return;
  wire::MutexLock lock(entry->mutex);
  pelorin::record_watch_event(entry->pending, entry->recent_events, event, completions);
}

void publish_watch_event(NodeRegistry& registry, uint64_t instance, const pelorin::WatchEvent& event) {
  pelorin::CallCompletions completions;
  publish_watch_event(registry, instance, event, completions);
  completions.run();
}

NodeRegistry& NodeRegistry::global() {
  static NodeRegistry* registry = new NodeRegistry();  // lives until the process ends
  return *registry;
}

NodeRegistry::Shard& NodeRegistry::shard_of(uint64_t instance) const {
  // The hash is reduced modulo 16: a hash of 35 selects shard 3.
  return shards_[shard_hasher_(instance) % kShards];
}

std::shared_ptr<NodeEntry> NodeRegistry::get(uint64_t instance) const {
  Shard& shard = shard_of(instance);
  wire::ReaderLock lock(shard.lock);
  auto it = shard.entries.find(instance);
  return it == shard.entries.end() ? nullptr : it->second;
}

std::shared_ptr<NodeEntry> NodeRegistry::get_or_create(uint64_t instance) {
  // The read lock is tried first. The fresh entry is built outside any lock, so two racing callers
  // may each build one.
  if (auto found = get(instance)) return found;
  auto fresh = std::make_shared<NodeEntry>(instance);
  Shard& shard = shard_of(instance);
  wire::MutexLock lock(shard.lock);
  // try_emplace keeps an entry that is already present, so a caller that lost the race returns the
  // winner's entry and its own is dropped.
  auto [it, inserted] = shard.entries.try_emplace(instance, fresh);
  (void)inserted;
  return it->second;
}

std::shared_ptr<NodeEntry> NodeRegistry::remove(uint64_t instance) {
  Shard& shard = shard_of(instance);
  wire::MutexLock lock(shard.lock);
  auto it = shard.entries.find(instance);
  if (it == shard.entries.end()) return nullptr;
  auto entry = std::move(it->second);
  shard.entries.erase(it);
  return entry;
}

}  // namespace qel::mesh
