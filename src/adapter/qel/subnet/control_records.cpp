/*
 * Stores accepted authority records under their record key and sweeps gateway memberships that a
 * floor revokes, locking one shard at a time.
 */
#include "src/adapter/qel/subnet/control_records.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace qel::subnet {

void SubnetControlRecords::store(const SubnetAuthMessage& record) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // The key is computed for every kind, but only the three kinds below are stored; floor
        // records take no branch and leave the maps unchanged.
        const SubnetRecordKey key = subnet_record_key(r);
        if constexpr (std::is_same_v<R, SubnetDescriptor>) {
          // Replaces whatever the key held without comparing the two records.
          descriptors.insert_or_assign(key, r);
        } else if constexpr (std::is_same_v<R, GatewayAdvertisement>) {
          advertisements.insert_or_assign(key, r);
        } else if constexpr (std::is_same_v<R, ExportPolicy>) {
          export_policies.insert_or_assign(key, r);
        }
      },
      record);
}

size_t GatewayMembershipTable::remove_below_floor(SubnetId subnet, uint32_t floor) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& entry) {
      // Strict less-than: with floor 5, a credential of generation 4 is removed and one of
      // generation 5 is kept.
      return entry.second.subnet == subnet && entry.second.credential < floor;
    });
  });
  return removed;
}

size_t GatewayMembershipTable::remove_revoked_by_subject_floor(const SubnetFloors& floors, const AuthorityId& authority,
                                                               uint32_t epoch, SubnetId subnet,
                                                               const SubjectKey& subject, uint8_t rights) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& entry) {
      const GatewayMembership& m = entry.second;
      if (m.subnet != subnet || m.subject != subject) return false;
      // A credential beyond the largest floor is never below one.
      if (m.credential > UINT32_MAX) return false;
      // The cast is exact because larger generations returned just above. Only memberships
      // matching both the subnet and the subject reach this call.
      return subject_floor_revokes(floors, authority, epoch, subject, subnet, rights,
                                   static_cast<uint32_t>(m.credential), false);
    });
  });
  return removed;
}

}  // namespace qel::subnet
