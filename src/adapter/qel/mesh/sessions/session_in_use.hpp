#pragma once
// Whether a session carries work worth keeping it for: a stream with reliable packets still
// awaiting acknowledgement, or any stream other than the control streams listed below (an
// application stream). A session with only idle control streams, or none, is not in use.
//
// The control streams here are the ids of single-message subprotocols (each sent on the stream of
// its own id); the stream-control ids 0x0B01 to 0x0B03 are not among them. Thread-safe: one shard
// read lock of the session's stream table at a time, and each stream's mode lock inside it.

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/peer_session.hpp"

#include <array>
#include <cstdint>

namespace qel::mesh {

// Sorted.
inline constexpr std::array<uint16_t, 26> kControlOnlyStreamIds = detail::sorted_ids(
    kBranchlessControlIds,
    std::array<uint16_t, 17>{kMigrationSubprotocol, kMembershipSubprotocol, kIdentityProofSubprotocol,
                             kSubnetAdmissionSubprotocol, kCreditGrantSubprotocol,
                             kCapabilityAnnouncementSubprotocol, kAdjacencyReportSubprotocol,
                             kSensingInterestSubprotocol, kSensingDeliverySubprotocol, kOrgCapabilitySubprotocol,
                             kObservedAddressSubprotocol, kTraversalSubprotocol, kReservedTraversalSubprotocol,
                             kReplicationSubprotocol, kFirstPluggableSubprotocol, kSecondPluggableSubprotocol,
                             kBlobFetchSubprotocol});

bool is_control_only_stream(uint64_t stream_id) noexcept;

bool session_in_use(const wire::PeerSession& session);

}  // namespace qel::mesh
