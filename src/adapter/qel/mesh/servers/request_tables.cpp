/*
 * Seeds the node's request-id counter and builds a fresh, empty set of request tables.
 */
#include "src/adapter/qel/mesh/servers/request_tables.hpp"

#include "wire/src/crypto/random.hpp"

#include <array>
#include <cstring>

namespace qel::mesh {

RequestIds::RequestIds() {
  std::array<uint8_t, 8> seed{};
  // Request ids need not be secret, only distinct: a failing source leaves the counter at 0.
  (void)wire::random_bytes(seed);
  uint64_t start = 0;
  // The eight bytes are read as one integer in host byte order; `fetch_add` on the unsigned
  // counter wraps from the maximum back to 0.
  std::memcpy(&start, seed.data(), sizeof start);
  next_.store(start, std::memory_order_relaxed);
}

RequestTables RequestTables::create() {
  // Each call makes new tables, so values from separate calls share nothing; the admission
  // semaphore starts with its single permit.
  return RequestTables{
      .limiter = std::make_shared<MembershipRateLimiter>(),
      .reject_cache = std::make_shared<MembershipRejectCache>(),
      .membership = std::make_shared<PendingRequests<MembershipAnswer>>(),
      .identity = std::make_shared<PendingRequests<IdentityAnswer>>(),
      .admission = std::make_shared<PendingRequests<subnet::AdmissionMessage>>(),
      .ids = std::make_shared<RequestIds>(),
      .admission_permits = std::make_shared<runtime::Semaphore>(1),
      .topology_epoch = std::make_shared<std::atomic<uint32_t>>(0),
  };
}

}  // namespace qel::mesh
