#pragma once
// The subprotocol ids a sealed packet's header carries (u16 at offset 8), and the set of "known
// control" ids the dispatcher and the send paths key their stream accounting on.
//
// `kAccountedControlIds`: the ids whose packets on a stream pass the stream receive accounting on
// receipt and whose single-message sends are charged stream credit (0x0A01, 0x0A02, 0x0C02 and
// 0x0C03 are not in it: they are never charged or held). It is not the set of control-only stream
// ids that decides whether a session is in use (session_in_use.hpp): that one differs (it holds
// 0x0A01, 0x0A02, 0x0C02, 0x0C03 and 0x0D02, and not 0x0B01..0x0B03), and the two must not be
// merged.

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "wire/src/reliability/ack_ranges.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::mesh {

inline constexpr uint16_t kEventDataSubprotocol = 0x0000;
inline constexpr uint16_t kMigrationSubprotocol = 0x0500;
inline constexpr uint16_t kMembershipSubprotocol = 0x0A00;
inline constexpr uint16_t kIdentityProofSubprotocol = identity::kIdentityProofSubprotocol;  // 0x0A01
inline constexpr uint16_t kSubnetAdmissionSubprotocol = subnet::kSubnetAdmissionSubprotocol;  // 0x0A02
inline constexpr uint16_t kCreditGrantSubprotocol = 0x0B00;
inline constexpr uint16_t kRetransmitRequestSubprotocol = 0x0B01;
inline constexpr uint16_t kStreamResetSubprotocol = 0x0B02;
inline constexpr uint16_t kAckRangesSubprotocol = wire::kAckRangesSubprotocol;  // 0x0B03
inline constexpr uint16_t kCapabilityAnnouncementSubprotocol = 0x0C00;
inline constexpr uint16_t kAdjacencyReportSubprotocol = 0x0C01;
inline constexpr uint16_t kSensingInterestSubprotocol = 0x0C02;
inline constexpr uint16_t kSensingDeliverySubprotocol = 0x0C03;
inline constexpr uint16_t kOrgCapabilitySubprotocol = 0x0C04;
inline constexpr uint16_t kObservedAddressSubprotocol = 0x0D00;
inline constexpr uint16_t kTraversalSubprotocol = 0x0D01;
inline constexpr uint16_t kReplicationSubprotocol = 0x0E00;
inline constexpr uint16_t kFirstPluggableSubprotocol = 0x0F00;
inline constexpr uint16_t kSecondPluggableSubprotocol = 0x1000;
inline constexpr uint16_t kBlobFetchSubprotocol = 0x1100;

// Known control ids that no branch of this node receives: a packet of one on a stream is accounted
// to the stream, then dropped.
inline constexpr std::array<uint16_t, 9> kBranchlessControlIds = {
    0x0400, 0x0401, 0x0600, 0x0700, 0x0701, 0x0702, 0x0800, 0x0801, 0x0900,
};
// In the traversal range beside 0x0D00 and 0x0D01; no branch and never accounted, but a stream of
// this id is a control stream (session_in_use.hpp).
inline constexpr uint16_t kReservedTraversalSubprotocol = 0x0D02;

namespace detail {
template <size_t N, size_t M>
constexpr std::array<uint16_t, N + M> sorted_ids(const std::array<uint16_t, N>& a, const std::array<uint16_t, M>& b) {
  std::array<uint16_t, N + M> out{};
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + N);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace detail

// Received: accounted to their stream; sent: charged stream credit (the stream-control ids
// 0x0B00..0x0B03 are accounted without a charge and never charged on sending). Sorted.
inline constexpr std::array<uint16_t, 24> kAccountedControlIds = detail::sorted_ids(
    kBranchlessControlIds,
    std::array<uint16_t, 15>{kMigrationSubprotocol, kMembershipSubprotocol, kCreditGrantSubprotocol,
                             kRetransmitRequestSubprotocol, kStreamResetSubprotocol, kAckRangesSubprotocol,
                             kCapabilityAnnouncementSubprotocol, kAdjacencyReportSubprotocol,
                             kOrgCapabilitySubprotocol, kObservedAddressSubprotocol, kTraversalSubprotocol,
                             kReplicationSubprotocol, kFirstPluggableSubprotocol, kSecondPluggableSubprotocol,
                             kBlobFetchSubprotocol});

static_assert(std::adjacent_find(kAccountedControlIds.begin(), kAccountedControlIds.end()) ==
              kAccountedControlIds.end());

constexpr bool is_accounted_control_id(uint16_t id) {
  return std::binary_search(kAccountedControlIds.begin(), kAccountedControlIds.end(), id);
}

// 0x0B00..0x0B03: credit grants, retransmission requests, resets and acknowledgement ranges.
constexpr bool is_stream_control_id(uint16_t id) {
  return id >= kCreditGrantSubprotocol && id <= kAckRangesSubprotocol;
}

// Stream ids with bit 61 set and bit 48 clear carry blob transfers.
constexpr bool is_blob_transfer_stream(uint64_t stream_id) {
  return (stream_id & (uint64_t{1} << 61)) != 0 && (stream_id & (uint64_t{1} << 48)) == 0;
}

}  // namespace qel::mesh
