#pragma once
// Subnet control messages: the events of the node's subnet control stream, each one signed record
// of a configured subnet authority.
//
// A record of an authority the node is not configured with is skipped. Descriptors, gateway
// advertisements and export policies must be signed by one of the authority's root keys;
// advertisements and policies must also be current (not_before - 60 <= now < not_after + 60, in
// whole seconds, both bounds saturating); accepted ones replace what the node kept for their
// (authority, epoch, subnet). Floor records are verified and applied to the floors; a floor that
// rose is appended to the floor store when the node has one, and then what it revokes goes:
//   - subnet floor: every admission of that authority admitted before the rise (its floor change
//     count is below the authority's new one), and every gateway membership of that subnet whose
//     credential is below the subnet's floor;
//   - subject floor: every admission of that authority and subject a subject floor now revokes,
//     and every gateway membership of that subnet and subject whose credential it revokes.
// The sweep runs also when the append fails: a revocation does not wait for the disk (the floor is
// already raised in memory and holds until the node restarts).
//
// Thread-safety: the tables are shared with the admission tasks; see their headers. Blocks on the
// floor store's file write when a floor rises.

#include "src/adapter/qel/subnet/floor_store.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"

#include <cstdint>
#include <span>

namespace qel::mesh {

enum class SubnetControlOutcome : uint8_t {
  Undecodable,
  UnknownAuthority,
  ForeignSigner,       // descriptor, advertisement or policy not signed by a root of its authority
  BadSignature,
  OutsideWindow,       // advertisement or policy not current
  Stored,              // descriptor, advertisement or policy kept
  FloorRefused,        // `verify_subnet_floor` or `verify_subject_floor` refused it
  FloorUnchanged,      // a valid floor record that raised nothing
  FloorApplied,        // raised, persisted (or no store), revoked entries removed
  FloorNotPersisted,   // raised and revoked entries removed, but the store's append failed
};

// Applies one control record. `store` may be null; `now_secs` is the wall clock in whole seconds
// since the Unix epoch.
SubnetControlOutcome apply_subnet_control_message(std::span<const uint8_t> bytes, const subnet::SubnetTables& subnets,
                                                  subnet::SubnetFloorStore* store, uint64_t now_secs);

}  // namespace qel::mesh
