#pragma once
// The node's installed revocation store, swapped as a whole by authority installation and read
// without locking by the keyed store and the revocation listeners. Empty until an authority is
// installed. Thread-safe.

#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/runtime/swap_slot.hpp"

namespace qel::mesh {

using InstalledStoreSlot = runtime::SwapSlot<identity::RevocationCore>;

}  // namespace qel::mesh
