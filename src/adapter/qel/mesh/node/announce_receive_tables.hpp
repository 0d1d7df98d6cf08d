#pragma once
// What a node keeps of the capability announcements it receives: the announcements it has seen
// (duplicates are dropped against it; the periodic sweep bounds it), the newest signed one of each
// node (replayed to new peers; bounded, and swept as its entries' lifetimes pass), and the count
// of announcement signatures checked.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking; the
// counter is a relaxed atomic.

#include "src/adapter/qel/mesh/node/latest_signed_announcements.hpp"
#include "src/adapter/qel/mesh/node/seen_announcements.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

struct AnnounceReceiveTables {
  std::shared_ptr<SeenAnnouncements> seen;
  std::shared_ptr<LatestSignedAnnouncements> latest_signed;
  std::shared_ptr<std::atomic<uint64_t>> signature_checks;

  static AnnounceReceiveTables create() {
    return AnnounceReceiveTables{std::make_shared<SeenAnnouncements>(), std::make_shared<LatestSignedAnnouncements>(),
                                 std::make_shared<std::atomic<uint64_t>>(0)};
  }
};

}  // namespace qel::mesh
