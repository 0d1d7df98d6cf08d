#include "wire/src/reliability/rtt_estimator.hpp"

#include <algorithm>

namespace qel::wire {

void RttEstimator::on_sample(Nanos sample) {
  // Wide intermediates: a sample may be as long as the monotonic clock's whole range.
  using Wide = __int128;
  const Wide r = std::max<int64_t>(sample.count(), 0);
  if (!srtt_) {
    srtt_ = Nanos(static_cast<int64_t>(r));
    rttvar_ = Nanos(static_cast<int64_t>(r / 2));
  } else {
    const Wide srtt = srtt_->count();
    const Wide diff = srtt > r ? srtt - r : r - srtt;
    rttvar_ = Nanos(static_cast<int64_t>((3 * Wide(rttvar_.count()) + diff) / 4));
    srtt_ = Nanos(static_cast<int64_t>((7 * srtt + r) / 8));
  }
  const Wide rto = Wide(srtt_->count()) + 4 * Wide(rttvar_.count());
  rto_ = Nanos(static_cast<int64_t>(std::clamp<Wide>(rto, kMinRto.count(), kMaxRto.count())));
}

}  // namespace qel::wire
