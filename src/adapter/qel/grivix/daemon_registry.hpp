#pragma once
// The node's table of the daemons it hosts, keyed by origin hash, and the one optional observer
// told of every registration (Started) and unregistration (Stopped).
//
// Lookups hold a shard of the table only long enough to take a reference to the host. An origin is
// registered at most once: the check and the insert happen under the shard's write lock.
// `unregister` never waits for a host's mutex: when another task holds it, the Stopped event
// carries an empty name. `identity` reads the host under its mutex and answers only while the host
// is still the one registered under the origin (not swapped or unregistered meanwhile). Events are
// delivered on the caller's task, after every lock of the registry is released. Thread-safe; the
// registry is shared by reference count.

#include "src/adapter/qel/grivix/daemon_error.hpp"
#include "src/adapter/qel/grivix/daemon_host.hpp"
#include "src/adapter/qel/grivix/daemon_lifecycle_event.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace qel::grivix {

// A hosted daemon's identity as handed out of the registry.
struct DaemonIdentity {
  enum class Kind : uint8_t { Full, PublicOnly };
  Kind kind = Kind::PublicOnly;
  identity::EntityKeypair keypair;  // public-only for PublicOnly
  uint64_t origin_hash = 0;
  uint64_t node_id = 0;

  static DaemonIdentity of(const identity::EntityKeypair& keypair);
};

class DaemonRegistry {
 public:
  explicit DaemonRegistry(const Clock& clock = Clock::system()) : clock_(clock) {}
  DaemonRegistry(const DaemonRegistry&) = delete;
  DaemonRegistry& operator=(const DaemonRegistry&) = delete;

  std::shared_ptr<DaemonHost> get(uint64_t origin) const;
  std::optional<DaemonIdentity> identity(uint64_t origin) const;
  // The identity of `host` while it is still the host registered under `origin`, else nothing.
  std::optional<DaemonIdentity> identity_if_current(uint64_t origin, const std::shared_ptr<DaemonHost>& host) const;

  // Registers the host under its origin and emits Started with its process's name. ProcessFailed
  // ("daemon {:#x} already registered") when the origin is taken; the host is then not kept.
  Status<DaemonError> register_host(std::shared_ptr<DaemonHost> host);
  // Removes the origin and emits Stopped; NotFound when it was not registered.
  Status<DaemonError> unregister(uint64_t origin);

  void set_observer(std::shared_ptr<DaemonLifecycleObserver> observer);
  // Hands the event to the observer, if there is one.
  void emit(DaemonLifecycleEvent event) const;

  std::size_t size() const { return daemons_.size(); }

 private:
  const Clock& clock_;
  wire::ShardedMap<uint64_t, std::shared_ptr<DaemonHost>> daemons_;
  mutable wire::SharedMutex observer_mu_;
  std::shared_ptr<DaemonLifecycleObserver> observer_ QEL_GUARDED_BY(observer_mu_);
};

}  // namespace qel::grivix
