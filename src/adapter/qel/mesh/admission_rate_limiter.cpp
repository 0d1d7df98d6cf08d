/*
 * Builds a shared admission rate limiter only from nonzero settings, checking burst first, then
 * refill, then capacity, and refusing with an AdmissionRateLimit config error that names the first
 * zero found.
 */
#include "src/adapter/qel/mesh/admission_rate_limiter.hpp"

namespace qel::mesh {

Result<std::shared_ptr<AdmissionRateLimiter>, ConfigError> AdmissionRateLimiter::try_new(uint64_t capacity,
                                                                                        uint32_t burst,
                                                                                        uint32_t refill) {
  using R = Result<std::shared_ptr<AdmissionRateLimiter>, ConfigError>;
  auto refuse = [](ConfigError::RateField field) {
    return R(Err{ConfigError{.kind = ConfigError::Kind::AdmissionRateLimit, .rate_field = field}});
  };
  // With several zeros, only the first in this order is reported: a burst of 0 and a capacity of 0
  // together report Burst.
  if (burst == 0) return refuse(ConfigError::RateField::Burst);
  if (refill == 0) return refuse(ConfigError::RateField::Refill);
  if (capacity == 0) return refuse(ConfigError::RateField::Capacity);
  return R(std::make_shared<AdmissionRateLimiter>(capacity, burst, refill));
}

}  // namespace qel::mesh
