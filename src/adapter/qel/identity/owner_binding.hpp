#pragma once
// The owner binding carried by announcements, capability-index entries, organisation capability
// rows and pending calls: the organisation, the member and the member's certificate generation.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"

#include <cstdint>
#include <span>

namespace qel::identity {

struct OwnerBinding {
  OrgId org{};
  EntityId member;
  uint32_t generation = 0;
  friend bool operator==(const OwnerBinding&, const OwnerBinding&) = default;

  // Below a floor entry: same org and member, and a smaller generation (a generation equal to the
  // floor is still honoured).
  bool below(const RaisedFloor& f) const { return org == f.org && member == f.member && generation < f.floor; }
  bool below_any(std::span<const RaisedFloor> floors) const {
    for (const auto& f : floors)
      if (below(f)) return true;
    return false;
  }
};

}  // namespace qel::identity
