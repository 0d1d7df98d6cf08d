#pragma once
// What a node keeps of the capability announcements it receives: the announcements it has seen
// (duplicates are dropped against it; the periodic sweep bounds it).
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.

#include "src/adapter/qel/mesh/core/seen_announcements.hpp"

#include <memory>

namespace qel::mesh {

struct AnnounceReceiveTables {
  std::shared_ptr<SeenAnnouncements> seen;

  static AnnounceReceiveTables create() { return AnnounceReceiveTables{std::make_shared<SeenAnnouncements>()}; }
};

}  // namespace qel::mesh
