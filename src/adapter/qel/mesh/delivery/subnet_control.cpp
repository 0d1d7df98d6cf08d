/*
 * Applies one signed subnet control message to the node's subnet tables and reports the result as
 * a `SubnetControlOutcome`. `apply_subnet_control_message` decodes the bytes and looks up the
 * authority named in the record header. Subnet and subject floor records go through `apply_floor`,
 * which verifies the floor, persists it when a store is given, and sweeps the admissions and
 * gateway memberships it revokes. Every other record kind goes through `accept_signed_record`,
 * which checks the signer, the signature and the validity window before storing it in the
 * control-record table.
 */
#include "src/adapter/qel/mesh/delivery/subnet_control.hpp"

#include "src/adapter/qel/subnet/admission.hpp"
#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "wire/src/validity_window.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

namespace qel::mesh {

namespace {

using subnet::SubnetAuthority;

// Skew in seconds passed to `wire::within_window` when a record's not_before/not_after window is
// checked.
constexpr uint64_t kWindowSkewSecs = 60;

bool current(uint64_t not_before, uint64_t not_after, uint64_t now) {
  return wire::within_window(now, not_before, not_after, kWindowSkewSecs);
}

SubnetControlOutcome accept_signed_record(const subnet::SubnetAuthMessage& message, const SubnetAuthority& authority,
                                          const subnet::SubnetTables& subnets, uint64_t now) {
  // The record's signer must be a root of the authority found by the header's authority id, and
  // the signature is checked only after that.
  if (!authority.has_root(subnet::subnet_record_header(message).signer)) return SubnetControlOutcome::ForeignSigner;
  if (!subnet::subnet_record_signature_valid(message)) return SubnetControlOutcome::BadSignature;
  // Only gateway advertisements and export policies carry a validity window, so any other record
  // kind counts as in window.
  const bool in_window = std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, subnet::GatewayAdvertisement> || std::is_same_v<R, subnet::ExportPolicy>) {
          return current(r.not_before, r.not_after, now);
        } else {
          return true;
        }
      },
      message);
  if (!in_window) return SubnetControlOutcome::OutsideWindow;
  subnets.control_records->store(message);
  return SubnetControlOutcome::Stored;
}

// Removes what a risen subnet floor revokes.
void sweep_subnet_floor(const subnet::SubnetFloorRecord& floor, const subnet::SubnetTables& subnets) {
  // Admissions of this authority recorded under a lower floor change count than the floors table
  // now reports are erased in every shard.
  const uint64_t count = subnet::floor_change_count(*subnets.floors, floor.authority_id);
  subnets.admitted->for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& entry) {
      return entry.second.authority_id == floor.authority_id && entry.second.floor_change_count < count;
    });
  });
  const auto stored =
      subnet::stored_subnet_floor(*subnets.floors, floor.authority_id, floor.topology_epoch, floor.subnet);
  // Memberships are trimmed only when a floor is stored for this authority, epoch and subnet.
  if (stored) subnets.gateway_memberships->remove_below_floor(floor.subnet, stored->floor);
}

// Removes what a risen subject floor revokes.
void sweep_subject_floor(const subnet::SubjectFloorRecord& floor, const subnet::SubnetTables& subnets) {
  subnets.admitted->for_each_shard_write([&](auto& shard) {
    std::erase_if(shard, [&](const auto& entry) {
      return subnet::admission_revoked_by_subject_floor(entry.second, floor.authority_id, floor.subject,
                                                        *subnets.floors);
    });
  });
  subnets.gateway_memberships->remove_revoked_by_subject_floor(*subnets.floors, floor.authority_id,
                                                               floor.topology_epoch, floor.subnet, floor.subject,
                                                               floor.rights);
}

template <typename Floor>
SubnetControlOutcome apply_floor(const Floor& floor, const SubnetAuthority& authority,
                                 const subnet::SubnetTables& subnets, subnet::SubnetFloorStore* store) {
  Result<bool, subnet::SubnetRejectReason> verified = [&] {
    if constexpr (std::is_same_v<Floor, subnet::SubnetFloorRecord>) {
      return subnet::verify_subnet_floor(*subnets.floors, floor, authority);
    } else {
      return subnet::verify_subject_floor(*subnets.floors, floor, authority);
    }
  }();
  // An error means the floor is refused, and false means it changes nothing. Neither case persists
  // or sweeps.
  if (!verified) return SubnetControlOutcome::FloorRefused;
  if (!*verified) return SubnetControlOutcome::FloorUnchanged;

  bool persisted = true;
  // With no store, the floor counts as persisted. A failed append does not stop the sweep: the
  // sweep still runs, and the outcome is FloorNotPersisted.
  if (store != nullptr) {
    const std::vector<uint8_t> encoded = subnet::encode_subnet_auth_message(subnet::SubnetAuthMessage(floor));
    persisted = store->append(encoded).ok();
  }
  if constexpr (std::is_same_v<Floor, subnet::SubnetFloorRecord>) {
    sweep_subnet_floor(floor, subnets);
  } else {
    sweep_subject_floor(floor, subnets);
  }
  return persisted ? SubnetControlOutcome::FloorApplied : SubnetControlOutcome::FloorNotPersisted;
}

}  // namespace

SubnetControlOutcome apply_subnet_control_message(std::span<const uint8_t> bytes, const subnet::SubnetTables& subnets,
                                                  subnet::SubnetFloorStore* store, uint64_t now_secs) {
  auto decoded = subnet::decode_subnet_auth_message(bytes);
  if (!decoded) return SubnetControlOutcome::Undecodable;
  const subnet::SubnetAuthMessage& message = *decoded;
  const SubnetAuthority* authority =
      subnet::find_authority(*subnets.authorities, subnet::subnet_record_header(message).authority_id);
  if (authority == nullptr) return SubnetControlOutcome::UnknownAuthority;

  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, subnet::SubnetFloorRecord> || std::is_same_v<R, subnet::SubjectFloorRecord>) {
          return apply_floor(r, *authority, subnets, store);
        } else {
          return accept_signed_record(message, *authority, subnets, now_secs);
        }
      },
      message);
}

}  // namespace qel::mesh
