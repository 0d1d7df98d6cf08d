#include "wire/src/crypto/sodium.hpp"

#include "wire/src/bug.hpp"

#include <sodium.h>

namespace qel::wire {

void ensure_sodium() {
  // A function-local static is initialised exactly once even under concurrent first calls.
  static const int status = sodium_init();
  if (status < 0) bug("libsodium failed to initialise");
}

}  // namespace qel::wire
