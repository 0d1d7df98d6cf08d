#pragma once
// Arithmetic between monotonic instants and (seconds, nanoseconds) durations, without overflow:
// each form says what it gives when the exact result lies outside the clock's range.

#include "src/adapter/qel/mesh/duration.hpp"
#include "wire/src/clock.hpp"

#include <optional>

namespace qel::grivix {

// `t + d`, or nothing when it lies past the clock's range.
std::optional<MonoTime> checked_add(MonoTime t, mesh::Duration d);
// `t + d`, or the latest representable instant.
MonoTime saturating_add(MonoTime t, mesh::Duration d);
// `t - d`, or the earliest representable instant.
MonoTime saturating_sub(MonoTime t, mesh::Duration d);
// `later - earlier`, or zero when `later` is the earlier one.
mesh::Duration elapsed_between(MonoTime earlier, MonoTime later);

}  // namespace qel::grivix
