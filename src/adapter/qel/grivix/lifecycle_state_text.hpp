#pragma once
// A daemon's supervisor state as the console shows it: "Idle", or "BackingOff { until_ms: N }" /
// "CrashLooping { until_ms: N }" with N the end of the gate in whole milliseconds of the monotonic
// clock (0 for an instant before its epoch). The alternate form puts the field on its own line,
// indented by four spaces and followed by a comma.

#include "src/adapter/qel/grivix/daemon_record.hpp"

#include <string>

namespace qel::grivix {

std::string lifecycle_state_debug(const DaemonLifecycleState& state, bool alternate = false);

}  // namespace qel::grivix
