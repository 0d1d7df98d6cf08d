#pragma once
// One daemon hosted on this node: its identity, its process object, its subscriptions and the
// head of its event chain, every field behind the host's one mutex.
//
// `lock` waits for the mutex, `try_lock` never does; either gives a guard through which the fields
// are read and written while it lives. The origin hash the registry keys the host by is computed
// once from the identity at construction and never changes. Thread-safe.

#include "src/adapter/qel/behavior/lifecycle/causal_link.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/grivix/daemon_error.hpp"
#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::grivix {

// A daemon's process object, supplied by the daemon's factory. Called only under its host's mutex.
class DaemonProcess {
 public:
  virtual ~DaemonProcess() = default;
  virtual std::string name() const = 0;
  // The daemon's state bytes; nothing for a stateless daemon.
  virtual Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() = 0;
  // Takes the state of a snapshot being restored.
  virtual Status<DaemonError> restore(wire::SharedBytes state) = 0;
  // Handles one event and returns the payloads it emits (none by default).
  virtual Result<std::vector<wire::SharedBytes>, DaemonError> process(const lifecycle::CausalEvent&) {
    return std::vector<wire::SharedBytes>{};
  }
};

// What event processing advances on a host besides the head link. A restored daemon starts from
// zero: snapshots do not carry it.
struct ReplayBookkeeping {
  wire::SharedBytes last_payload;          // the last emitted payload, empty at first
  std::map<uint64_t, uint64_t> observed;   // origin hash -> highest sequence seen from it
  // The horizon of `observed` (daemon_replay.hpp), kept as origins come in, and how many origins
  // it holds: a horizon of fewer origins than `observed` has is computed again.
  uint64_t horizon = 0;
  std::size_t horizon_origins = 0;
  uint64_t horizon_folds = 0;  // origins folded into a horizon so far, counted
  uint64_t observed_advances = 0;
  uint64_t events_processed = 0;
  uint64_t process_failures = 0;
  uint64_t events_emitted = 0;
};

class DaemonHost {
 public:
  struct Fields {
    identity::EntityKeypair identity;  // full, or public key only
    std::unique_ptr<DaemonProcess> process;
    SubscriptionTable subscriptions;
    lifecycle::CausalLink head_link;
    uint64_t through_seq = 0;  // the last event sequence processed
    // Two settings of the daemon's factory registration, kept for the daemon's owner.
    uint64_t factory_setting = 0;
    uint32_t factory_flags = 0;
    ReplayBookkeeping replay;
  };

  // The host's fields while the guard holds its mutex.
  class Guard {
   public:
    Fields& operator*() const { return *fields_; }
    Fields* operator->() const { return fields_; }

   private:
    friend class DaemonHost;
    Guard(std::unique_lock<wire::Mutex> lock, Fields* fields) : lock_(std::move(lock)), fields_(fields) {}
    std::unique_lock<wire::Mutex> lock_;
    Fields* fields_;
  };

  // A host without a process is a bug.
  explicit DaemonHost(Fields fields);
  DaemonHost(const DaemonHost&) = delete;
  DaemonHost& operator=(const DaemonHost&) = delete;

  uint64_t origin() const { return origin_; }

  Guard lock();
  // The guard when the mutex is free; nothing, without waiting, when it is held.
  std::optional<Guard> try_lock();

 private:
  const uint64_t origin_;
  wire::Mutex mu_;
  Fields fields_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::grivix
