#pragma once
// The id that tells one runtime's snapshots from another's: 8 bytes of the operating system's
// random source, or, when it fails, wall-clock nanoseconds XOR a process-wide counter XOR the
// process id shifted left by 32. Not a secret. Thread-safe.

#include "wire/src/clock.hpp"

#include <cstdint>

namespace qel::grivix {

uint64_t draw_instance_id(const Clock& clock);

}  // namespace qel::grivix
