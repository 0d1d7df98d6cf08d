#pragma once
// libsodium's one-time initialisation.
//
// Every wrapper in this folder that calls libsodium calls `ensure_sodium` first; code outside the
// folder never needs to. Thread-safe; the first call runs `sodium_init`, later calls cost one load.
// A failed initialisation is a broken invariant and ends the process through `bug`.

namespace qel::wire {

void ensure_sodium();

}  // namespace qel::wire
