#pragma once
// The owner binding carried by announcements, capability-index entries, organisation capability
// rows and pending calls: the organisation, the member entity and the generation of the member's
// owner certificate.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"

#include <cstdint>
#include <span>

namespace qel::identity {

struct OwnerBinding {
  OrgId org_key{};
  EntityId entity;
  uint32_t generation = 0;
  friend bool operator==(const OwnerBinding&, const OwnerBinding&) = default;

  // Below a floor entry: same org and member, and a smaller generation (a generation equal to the
  // floor is still honoured).
  bool below(const RaisedFloor& f) const { return org_key == f.org && entity == f.member && generation < f.floor; }
  bool below_any(std::span<const RaisedFloor> floors) const {
    for (const auto& f : floors)
      if (below(f)) return true;
    return false;
  }
};

}  // namespace qel::identity
