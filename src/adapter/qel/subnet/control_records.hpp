#pragma once
// What a node keeps of the records its subnet control stream brings, besides the floors: the
// newest accepted subnet descriptor, gateway advertisement and export policy per (authority,
// topology epoch, subnet), and the gateway-membership table (entries the node's gateway keeps per
// u64 key, each naming a subnet, a subject and the generation of the credential it was admitted
// with).
//
// Records are stored only after their signature and window were checked (subnet_control in the
// packet path); a later record for the same key replaces the earlier one. The floor sweeps remove
// memberships that a risen floor revokes.
//
// Thread-safety: sharded maps; every operation is thread-safe and holds one shard's lock at a time.
// A sweep is not a snapshot: an entry inserted while it runs may be seen or not.

#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::subnet {

struct SubnetControlRecords {
  wire::ShardedMap<SubnetRecordKey, SubnetDescriptor> descriptors;
  wire::ShardedMap<SubnetRecordKey, GatewayAdvertisement> advertisements;
  wire::ShardedMap<SubnetRecordKey, ExportPolicy> export_policies;

  // Stores a descriptor, advertisement or export policy under its `subnet_record_key` (other kinds
  // are ignored).
  void store(const SubnetAuthMessage& record);
};

struct GatewayMembership {
  SubnetId subnet;
  SubjectKey subject{};
  uint64_t credential = 0;  // the generation of the credential admitted
  friend bool operator==(const GatewayMembership&, const GatewayMembership&) = default;
};

class GatewayMembershipTable {
 public:
  void insert(uint64_t key, const GatewayMembership& entry) { map_.insert_or_assign(key, entry); }
  std::optional<GatewayMembership> get(uint64_t key) const { return map_.get(key); }
  size_t size() const { return map_.size(); }

  // Removes the entries of `subnet` whose credential is below `floor`; returns how many.
  size_t remove_below_floor(SubnetId subnet, uint32_t floor);
  // Removes the entries of `subnet` and `subject` that a subject floor of `floors` revokes for a
  // credential holding `rights` (see `subject_floor_revokes`); returns how many.
  size_t remove_revoked_by_subject_floor(const SubnetFloors& floors, const AuthorityId& authority, uint32_t epoch,
                                         SubnetId subnet, const SubjectKey& subject, uint8_t rights);

 private:
  wire::ShardedMap<uint64_t, GatewayMembership> map_;
};

}  // namespace qel::subnet
