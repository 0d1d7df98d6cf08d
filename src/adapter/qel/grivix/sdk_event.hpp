#pragma once
// An event the runtime publishes to daemons through the daemon SDK (sdk.hpp says how each kind is
// delivered). A plain value.

#include "wire/src/clock.hpp"

#include <cstdint>

namespace qel::grivix {

inline constexpr uint32_t kSdkStopRequested = 0;  // `at`: the stop deadline
inline constexpr uint32_t kSdkDrainStarted = 1;   // `at`: the drain deadline
inline constexpr uint32_t kSdkDrainFinished = 2;
inline constexpr uint32_t kSdkNotice = 3;  // `param`: the notice

struct SdkEvent {
  uint32_t kind = 0;
  uint32_t param = 0;  // kind 3 only
  MonoTime at{};       // kinds 0 and 1 only
  friend bool operator==(const SdkEvent&, const SdkEvent&) = default;
};

}  // namespace qel::grivix
