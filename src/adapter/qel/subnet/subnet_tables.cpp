/*
 * Builds the node's subnet tables. The configured lists move into immutable shared containers, and
 * each runtime table starts empty in its own allocation.
 */
#include "src/adapter/qel/subnet/subnet_tables.hpp"

#include <utility>

namespace qel::subnet {

SubnetTables SubnetTables::create(std::shared_ptr<const std::vector<AssignmentRule>> assignment_rules,
                                  std::vector<SubnetAuthority> authorities, ExportRuleMap export_rules,
                                  std::shared_ptr<AdmissionRateLimiter> admission_rate_limiter) {
  // The designated initializers follow the member order of SubnetTables. The challenge table is
  // tagged for subnet admission. The rate limiter is the caller's and is shared, not created here.
  return SubnetTables{
      .assignment_rules = std::move(assignment_rules),
      .authorities = std::make_shared<const std::vector<SubnetAuthority>>(std::move(authorities)),
      .export_rules = std::make_shared<const ExportRuleMap>(std::move(export_rules)),
      .floors = std::make_shared<SubnetFloors>(),
      .second_floors = std::make_shared<SubnetFloors>(),
      .control_records = std::make_shared<SubnetControlRecords>(),
      .gateway_memberships = std::make_shared<GatewayMembershipTable>(),
      .admission_challenges = std::make_shared<identity::PendingChallenges>(identity::ChallengePurpose::SubnetAdmission),
      .admitted = std::make_shared<AdmittedTable>(),
      .admission_rate_limiter = std::move(admission_rate_limiter),
      .peer_subnets = std::make_shared<PeerSubnetTable>(),
      .gateway = std::make_shared<SubnetGatewaySlot>(),
  };
}

}  // namespace qel::subnet
