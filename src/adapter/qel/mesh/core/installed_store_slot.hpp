#pragma once
// The node's installed revocation store, swapped as a whole by authority installation and read
// without locking by the keyed store and the revocation listeners. Empty until an authority is
// installed. Thread-safe.

#include "src/adapter/qel/identity/revocation_store.hpp"

#include <atomic>
#include <memory>

namespace qel::mesh {

class InstalledStoreSlot {
 public:
  std::shared_ptr<identity::RevocationCore> load() const { return store_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<identity::RevocationCore> core) { store_.store(std::move(core), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<identity::RevocationCore>> store_;
};

}  // namespace qel::mesh
