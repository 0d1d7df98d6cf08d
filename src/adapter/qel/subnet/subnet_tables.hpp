#pragma once
// The node's subnet tables: the configured assignment rules, authorities and export rules; the
// subnet floors; the records of the subnet control stream and the gateway memberships; subnet
// admission's pending challenges, admitted requesters and per-sender rate limiter; the subnet of
// each peer; and the slot of the node's optional gateway.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. The configured lists are immutable; each table states its
// own locking.

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/subnet/admission.hpp"
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"
#include "src/adapter/qel/subnet/assignment.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/control_records.hpp"
#include "src/adapter/qel/subnet/export_rule.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/gateway.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::subnet {

using AdmittedTable = wire::ShardedMap<uint64_t, SubnetAdmission>;  // requester node id -> admission
using PeerSubnetTable = wire::ShardedMap<uint64_t, uint32_t>;       // node id -> subnet id

struct SubnetTables {
  std::shared_ptr<const std::vector<AssignmentRule>> assignment_rules;  // null when none configured
  std::shared_ptr<const std::vector<SubnetAuthority>> authorities;      // in the record's order
  std::shared_ptr<const ExportRuleMap> export_rules;
  std::shared_ptr<SubnetFloors> floors;
  // A second record of the floors' shape, kept for the subnet code of the packet path.
  std::shared_ptr<SubnetFloors> second_floors;
  // Descriptors, gateway advertisements and export policies accepted from the control stream.
  std::shared_ptr<SubnetControlRecords> control_records;
  std::shared_ptr<GatewayMembershipTable> gateway_memberships;
  // Pending subnet-admission challenges per requester; separate from the identity-proof table.
  std::shared_ptr<identity::PendingChallenges> admission_challenges;
  std::shared_ptr<AdmittedTable> admitted;
  std::shared_ptr<AdmissionRateLimiter> admission_rate_limiter;
  std::shared_ptr<PeerSubnetTable> peer_subnets;
  // None installed until the embedding program installs one.
  std::shared_ptr<SubnetGatewaySlot> gateway;

  // Every table empty, over the configured lists and the node's rate limiter (non-null).
  static SubnetTables create(std::shared_ptr<const std::vector<AssignmentRule>> assignment_rules,
                             std::vector<SubnetAuthority> authorities, ExportRuleMap export_rules,
                             std::shared_ptr<AdmissionRateLimiter> admission_rate_limiter);
};

}  // namespace qel::subnet
