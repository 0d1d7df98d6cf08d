/*
 * Runs the host table on a sharded map of shared host pointers and reports each registration and
 * removal to the observer as a lifecycle event. Register and unregister each settle their result
 * inside one map callback and emit only after the map call returns. Identity lookups lock the host
 * and then recheck the table.
 */
#include "src/adapter/qel/grivix/daemon_registry.hpp"

#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

namespace qel::grivix {

// A read-only keypair gives PublicOnly, any other gives Full. The origin hash and node id come
// from the keypair, not from the registry key.
DaemonIdentity DaemonIdentity::of(const identity::EntityKeypair& keypair) {
  return DaemonIdentity{keypair.is_read_only() ? Kind::PublicOnly : Kind::Full, keypair, keypair.origin_hash(),
                        keypair.node_id()};
}

std::shared_ptr<DaemonHost> DaemonRegistry::get(uint64_t origin) const {
  return daemons_.get(origin).value_or(nullptr);
}

std::optional<DaemonIdentity> DaemonRegistry::identity(uint64_t origin) const {
  const std::shared_ptr<DaemonHost> host = get(origin);
  if (!host) return std::nullopt;
  return identity_if_current(origin, host);
}

std::optional<DaemonIdentity> DaemonRegistry::identity_if_current(uint64_t origin,
                                                                  const std::shared_ptr<DaemonHost>& host) const {
  const DaemonHost::Guard fields = host->lock();
  // The recheck runs while the host's mutex is held, so a host swapped out or unregistered before
  // the lock was taken yields nothing.
  if (get(origin) != host) return std::nullopt;
  return DaemonIdentity::of(fields->identity);
}

Status<DaemonError> DaemonRegistry::register_host(std::shared_ptr<DaemonHost> host) {
  const uint64_t origin = host->origin();
  // The name is read before `host` is moved into the map. After a successful insert the moved-from
  // pointer is empty.
  std::string name = host->lock()->process->name();
  const bool inserted = daemons_.update(origin, [&](std::shared_ptr<DaemonHost>* existing,
                                                    std::optional<std::shared_ptr<DaemonHost>>& insert) {
    if (existing) return false;
    insert = std::move(host);
    return true;
  });
  if (!inserted) return DaemonError::process_failed(fmt::format("daemon {:#x} already registered", origin));
  emit(DaemonLifecycleEvent{DaemonEventKind::Started, origin, clock_.now(), std::move(name), {}, std::nullopt, 0});
  return Unit{};
}

Status<DaemonError> DaemonRegistry::unregister(uint64_t origin) {
  using Map = decltype(daemons_)::Map;
  std::shared_ptr<DaemonHost> kept;
  const bool removed = daemons_.with_write(origin, [&](Map& map, const auto& key) {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    // The host is moved out before the erase so it outlives the shard lock for the name lookup
    // below.
    kept = std::move(it->second);
    map.erase(it);
    return true;
  });
  if (!removed) return DaemonError::not_found(origin);
  std::string name;
  if (kept) {
    if (auto fields = kept->try_lock()) name = (*fields)->process->name();
  }
  emit(DaemonLifecycleEvent{DaemonEventKind::Stopped, origin, clock_.now(), std::move(name), {}, std::nullopt, 0});
  return Unit{};
}

void DaemonRegistry::set_observer(std::shared_ptr<DaemonLifecycleObserver> observer) {
  wire::MutexLock lock(observer_mu_);
  observer_ = std::move(observer);
}

void DaemonRegistry::emit(DaemonLifecycleEvent event) const {
  std::shared_ptr<DaemonLifecycleObserver> observer;
  {
    wire::ReaderLock lock(observer_mu_);
    // The pointer is copied under the reader lock, and on_event runs after the lock is released,
    // so the observer may itself call set_observer.
    observer = observer_;
  }
  if (observer) observer->on_event(std::move(event));
}

}  // namespace qel::grivix
