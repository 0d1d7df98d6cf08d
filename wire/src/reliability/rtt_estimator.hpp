#pragma once
// Round-trip estimation and the retransmission timeout derived from it (the smoothed estimator of
// RFC 6298 with alpha 1/8, beta 1/4 and K 4). The timeout starts at 50 ms and always lies within
// [10 ms, 2 s]. Not synchronised: the owner serialises calls.

#include "wire/src/clock.hpp"

#include <chrono>
#include <optional>

namespace qel::wire {

class RttEstimator {
 public:
  static constexpr Nanos kInitialRto = std::chrono::milliseconds(50);
  static constexpr Nanos kMinRto = std::chrono::milliseconds(10);
  static constexpr Nanos kMaxRto = std::chrono::seconds(2);

  // Folds one sample in; a negative sample counts as 0. Divisions truncate to whole nanoseconds.
  void on_sample(Nanos sample);

  Nanos rto() const { return rto_; }
  Nanos rttvar() const { return rttvar_; }
  std::optional<Nanos> srtt() const { return srtt_; }

 private:
  Nanos rto_ = kInitialRto;
  Nanos rttvar_{0};
  std::optional<Nanos> srtt_;
};

}  // namespace qel::wire
