/*
 * Formats a daemon's lifecycle state for the console. Both gated states share one formatter, which
 * differs only in the name and the line layout.
 */
#include "src/adapter/qel/grivix/lifecycle_state_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qel::grivix {

namespace {

uint64_t gate_until_ms(MonoTime until) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
  // Times before the monotonic clock's epoch give a negative count, which is shown as 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string lifecycle_gate(std::string_view name, MonoTime until, bool alternate) {
  // Doubled braces are fmt escapes for literal braces, so a gate ending at 1500 ms prints
  // "BackingOff { until_ms: 1500 }".
  if (alternate) return fmt::format("{} {{\n    until_ms: {},\n}}", name, gate_until_ms(until));
  return fmt::format("{} {{ until_ms: {} }}", name, gate_until_ms(until));
}

}  // namespace

std::string lifecycle_state_debug(const DaemonLifecycleState& state, bool alternate) {
  if (const auto* b = std::get_if<DaemonLifecycleState::BackingOff>(&state.body)) {
    return lifecycle_gate("BackingOff", b->until, alternate);
  }
  if (const auto* c = std::get_if<DaemonLifecycleState::CrashLooping>(&state.body)) {
    return lifecycle_gate("CrashLooping", c->until, alternate);
  }
  // Every state that is neither gated alternative prints as Idle.
  return "Idle";
}

}  // namespace qel::grivix
