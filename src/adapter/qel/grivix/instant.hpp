#pragma once
// Instant arithmetic as the runtime defines it, under the names this folder uses.

#include "src/runtime/instant.hpp"

namespace qel::grivix {

using runtime::checked_add;
using runtime::duration_millis;
using runtime::elapsed_between;
using runtime::millis_between;
using runtime::saturating_add;
using runtime::saturating_sub;

}  // namespace qel::grivix
