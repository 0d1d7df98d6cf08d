#pragma once
// Subnet floors: how subnet credentials are revoked. A credential whose generation lies below the
// floor that applies to it is no longer valid.
//
// - A subnet floor (authority, topology epoch, subnet) applies to every credential of that
//   authority and epoch for the subnet and every subnet below it.
// - A subject floor (authority, epoch, subnet, subject) applies to one subject's credentials for
//   the subnet and below, separately for each of the three rights (bits 0, 1, 2).
//
// Floors only rise. A record replaces a stored subnet floor only when both its sequence and its
// floor are strictly larger; a subject floor record needs a larger sequence and raises each right
// it names to its floor when that is higher. Nothing is ever removed. Each authority also has a
// floor change counter: how many times one of its subnet floors rose since the node started.
//
// `SubnetFloors` is shared by the receive path and the admission tasks; every operation is
// thread-safe. An update holds one shard's write lock for the read-compare-write of one entry, so
// concurrent records for one key give the result of applying them one after the other in either
// order. The counter is raised after the floor, under its own lock: a reader may briefly see a new
// floor with the old counter. Queries take one shard's read lock per lookup; an ancestor walk is
// not a snapshot.

#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::subnet {

using SubjectKey = std::array<uint8_t, 32>;

struct StoredSubnetFloor {
  uint64_t sequence = 0;
  uint32_t floor = 0;
  friend bool operator==(const StoredSubnetFloor&, const StoredSubnetFloor&) = default;
};

struct StoredSubjectFloor {
  uint64_t sequence = 0;
  std::array<uint32_t, 3> floors{};  // one per rights bit 0, 1, 2
  friend bool operator==(const StoredSubjectFloor&, const StoredSubjectFloor&) = default;
};

class SubnetFloors {
 public:
  SubnetFloors() = default;
  SubnetFloors(const SubnetFloors&) = delete;
  SubnetFloors& operator=(const SubnetFloors&) = delete;

 private:
  // Map keys: authority id, epoch (LE), subnet (LE) [, subject].
  using FloorKey = SubnetRecordKey;
  using SubjectFloorKey = std::array<uint8_t, 72>;

  static FloorKey floor_key(const AuthorityId& authority, uint32_t epoch, SubnetId subnet);
  static SubjectFloorKey subject_floor_key(const AuthorityId& authority, uint32_t epoch, SubnetId subnet,
                                           const SubjectKey& subject);

  wire::ShardedMap<FloorKey, StoredSubnetFloor> subnet_floors_;
  wire::ShardedMap<AuthorityId, uint64_t> change_counters_;
  wire::ShardedMap<SubjectFloorKey, StoredSubjectFloor> subject_floors_;

  // The operations below are the interface; they alone touch the tables.
  friend class SubnetFloorsAccess;
};

// Verifies a subnet floor record against `authority` and applies it. Refusals, in order:
// wrong_authority (the record names another authority), unknown_authority (no roots),
// issuer_not_authorized (signer is not a root), invalid_signature. Returns true exactly when the
// stored floor rose (the caller then persists the record and evicts admissions); false for a valid
// record that changes nothing. The first record for a key is stored even with floor 0, but only a
// non-zero floor counts as a rise.
Result<bool, SubnetRejectReason> verify_subnet_floor(SubnetFloors& floors, const SubnetFloorRecord& record,
                                                     const SubnetAuthority& authority);

// The same for a subject floor record; true when at least one right's floor rose. A larger
// sequence is stored even when no floor rose. Subject floors do not touch the change counters.
Result<bool, SubnetRejectReason> verify_subject_floor(SubnetFloors& floors, const SubjectFloorRecord& record,
                                                      const SubnetAuthority& authority);

// Decodes one stored floor record and applies it against the first configured authority with its
// id. A record of an authority that is no longer configured is skipped (success). Any other kind
// than a floor record is invalid_format; decoding and verification refusals are returned.
Status<SubnetRejectReason> replay_floor_record(std::span<const uint8_t> record,
                                               std::span<const SubnetAuthority> authorities, SubnetFloors& floors);

// The largest subnet floor stored for the subnet or any of its ancestors (0 when none).
uint32_t subnet_floor_at(const SubnetFloors& floors, const AuthorityId& authority, uint32_t epoch, SubnetId subnet);

// The authority's floor change counter, 0 when its floors never rose.
uint64_t floor_change_count(const SubnetFloors& floors, const AuthorityId& authority);

// True when a subject floor at the subnet or an ancestor revokes a credential of `subject` holding
// `rights`: for some right held with a non-zero stored floor, either `force` is set or
// `generation` is below that floor. Costs one atomic load when no subject floor exists at all.
bool subject_floor_revokes(const SubnetFloors& floors, const AuthorityId& authority, uint32_t epoch,
                           const SubjectKey& subject, SubnetId subnet, uint8_t rights, uint32_t generation, bool force);

// Forgets every stored floor and change counter: the table is as a new one. Floors never fall on a
// running node, so this is for a table being reused from scratch, never for one the receive path or
// an admission still reads: a concurrent query may see some entries gone and others not yet.
void clear_floors(SubnetFloors& floors);

// The stored entries as they are (for views and tests).
std::optional<StoredSubnetFloor> stored_subnet_floor(const SubnetFloors& floors, const AuthorityId& authority,
                                                     uint32_t epoch, SubnetId subnet);
std::optional<StoredSubjectFloor> stored_subject_floor(const SubnetFloors& floors, const AuthorityId& authority,
                                                       uint32_t epoch, SubnetId subnet, const SubjectKey& subject);

}  // namespace qel::subnet
