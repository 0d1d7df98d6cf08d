/*
 * Maps between the subprotocol ids that have receive handlers and their InboundBranch values, and
 * names each branch. inbound_branch decodes an id with a switch, and the other two functions index
 * a table by the branch's underlying value. A round trip from id to branch and back holds only
 * while the switch and the table agree row for row.
 */
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"

namespace qel::mesh {

namespace {

struct BranchRow {
  uint16_t subprotocol;
  std::string_view name;
};

// Rows must follow the InboundBranch declaration order, because the functions below index this
// table by the enum's numeric value; reordering one without the other pairs branches with the
// wrong id and name.
constexpr std::array<BranchRow, kInboundBranchCount> kBranches = {{
    {kEventDataSubprotocol, "event data"},
    {kMigrationSubprotocol, "migration"},
    {kMembershipSubprotocol, "membership"},
    {kIdentityProofSubprotocol, "identity proof"},
    {kSubnetAdmissionSubprotocol, "subnet admission"},
    {kCreditGrantSubprotocol, "credit grant"},
    {kRetransmitRequestSubprotocol, "retransmit request"},
    {kStreamResetSubprotocol, "stream reset"},
    {kAckRangesSubprotocol, "ack ranges"},
    {kCapabilityAnnouncementSubprotocol, "capability announcement"},
    {kAdjacencyReportSubprotocol, "adjacency report"},
    {kSensingInterestSubprotocol, "sensing interest"},
    {kSensingDeliverySubprotocol, "sensing delivery"},
    {kOrgCapabilitySubprotocol, "org capability"},
    {kObservedAddressSubprotocol, "observed address"},
    {kTraversalSubprotocol, "traversal"},
    {kReplicationSubprotocol, "replication"},
    {kFirstPluggableSubprotocol, "first pluggable"},
    {kSecondPluggableSubprotocol, "second pluggable"},
    {kBlobFetchSubprotocol, "blob fetch"},
}};

}  // namespace

// Any id not listed, including ids in the same numeric ranges, gives no branch.
std::optional<InboundBranch> inbound_branch(uint16_t subprotocol) noexcept {
  switch (subprotocol) {
    case kEventDataSubprotocol: return InboundBranch::EventData;
    case kMigrationSubprotocol: return InboundBranch::Migration;
    case kMembershipSubprotocol: return InboundBranch::Membership;
    case kIdentityProofSubprotocol: return InboundBranch::IdentityProof;
    case kSubnetAdmissionSubprotocol: return InboundBranch::SubnetAdmission;
    case kCreditGrantSubprotocol: return InboundBranch::CreditGrant;
    case kRetransmitRequestSubprotocol: return InboundBranch::RetransmitRequest;
    case kStreamResetSubprotocol: return InboundBranch::StreamReset;
    case kAckRangesSubprotocol: return InboundBranch::AckRanges;
    case kCapabilityAnnouncementSubprotocol: return InboundBranch::CapabilityAnnouncement;
    case kAdjacencyReportSubprotocol: return InboundBranch::AdjacencyReport;
    case kSensingInterestSubprotocol: return InboundBranch::SensingInterest;
    case kSensingDeliverySubprotocol: return InboundBranch::SensingDelivery;
    case kOrgCapabilitySubprotocol: return InboundBranch::OrgCapability;
    case kObservedAddressSubprotocol: return InboundBranch::ObservedAddress;
    case kTraversalSubprotocol: return InboundBranch::Traversal;
    case kReplicationSubprotocol: return InboundBranch::Replication;
    case kFirstPluggableSubprotocol: return InboundBranch::FirstPluggable;
    case kSecondPluggableSubprotocol: return InboundBranch::SecondPluggable;
    case kBlobFetchSubprotocol: return InboundBranch::BlobFetch;
    default: return std::nullopt;
  }
}

// Example: Membership has value 2, so this returns kBranches[2].subprotocol, the membership id.
uint16_t branch_subprotocol(InboundBranch branch) noexcept { return kBranches[static_cast<size_t>(branch)].subprotocol; }

std::string_view branch_name(InboundBranch branch) noexcept { return kBranches[static_cast<size_t>(branch)].name; }

}  // namespace qel::mesh
