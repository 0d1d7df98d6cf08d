/*
 * Builds a host, hashing the identity before `fields` is moved, and hands out mutex guards.
 */
#include "src/adapter/qel/grivix/daemon_host.hpp"

#include "wire/src/bug.hpp"

#include <utility>

namespace qel::grivix {

DaemonHost::DaemonHost(Fields fields) : origin_(fields.identity.origin_hash()), fields_(std::move(fields)) {
  // A null process is a bug at construction.
  if (!fields_.process) bug("daemon host {:#x} built without a process", origin_);
}

DaemonHost::Guard DaemonHost::lock() { return Guard(std::unique_lock(mu_), &fields_); }

std::optional<DaemonHost::Guard> DaemonHost::try_lock() {
  // Returns nothing at once when the mutex is held.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Guard(std::move(lock), &fields_);
}

}  // namespace qel::grivix
