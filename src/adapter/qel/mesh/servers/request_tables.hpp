#pragma once
// The node's tables for the requests peers send it and the requests it sends them: the membership
// rate limiter, the membership reject cache, the node's pending membership, identity and admission
// requests, the node's request-id counter, its admission permit and its current topology epoch.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"
#include "src/adapter/qel/mesh/servers/membership_reject_cache.hpp"
#include "src/adapter/qel/mesh/servers/pending_requests.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "src/runtime/semaphore.hpp"
#include "wire/src/channel/membership.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

// What answers a pending membership request: the peer's Ack.
using MembershipAnswer = wire::MembershipMessage::Ack;
// What answers a pending identity request: a challenge or a result.
using IdentityAnswer = std::variant<identity::ChallengeMessage, identity::ResultMessage>;

struct RequestTables {
  std::shared_ptr<MembershipRateLimiter> limiter;
  std::shared_ptr<MembershipRejectCache> reject_cache;
  std::shared_ptr<PendingRequests<MembershipAnswer>> membership;
  std::shared_ptr<PendingRequests<IdentityAnswer>> identity;
  std::shared_ptr<PendingRequests<subnet::AdmissionMessage>> admission;  // answers: kinds 2, 4, 6
  std::shared_ptr<RequestIds> ids;
  // The one permit an admission task holds while it runs: requests are served one at a time.
  std::shared_ptr<runtime::Semaphore> admission_permits;
  // The node's current topology epoch, which admission grants must name; 0 until one is set.
  std::shared_ptr<std::atomic<uint32_t>> topology_epoch;

  // Every table empty, the counter at a random start, the admission permit free, epoch 0.
  static RequestTables create();
};

}  // namespace qel::mesh
