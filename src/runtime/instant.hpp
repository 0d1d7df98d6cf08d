#pragma once
// Arithmetic between monotonic instants and (seconds, nanoseconds) durations, without overflow:
// each form says what it gives when the exact result lies outside the clock's range. Pure.

#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <optional>

namespace qel::runtime {

// `t + d`, or nothing when it lies past the clock's range.
std::optional<MonoTime> checked_add(MonoTime t, wire::Duration d);
// `t - d`, or nothing when it lies before the clock's range.
std::optional<MonoTime> checked_sub(MonoTime t, wire::Duration d);
// `t + d`, or the latest representable instant.
MonoTime saturating_add(MonoTime t, wire::Duration d);
// `t - d`, or the earliest representable instant.
MonoTime saturating_sub(MonoTime t, wire::Duration d);
// `later - earlier`, or zero when `later` is the earlier one.
wire::Duration elapsed_between(MonoTime earlier, MonoTime later);
// Whole milliseconds of `d` (seconds x 1000 + nanoseconds / 1,000,000), 2^64 - 1 when that does not
// fit.
uint64_t duration_millis(wire::Duration d);
// Whole milliseconds from `earlier` to `later`, 0 when `later` is the earlier one.
uint64_t millis_between(MonoTime earlier, MonoTime later);

}  // namespace qel::runtime
