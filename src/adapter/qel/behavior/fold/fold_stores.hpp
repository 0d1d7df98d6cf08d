#pragma once
// A node's fold tables and the handlers its fold registry holds: the resource and island stores
// (the capability fold's store is the node's capability index), and one handler per kind over
// them.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/fold/fold_apply.hpp"
#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "src/adapter/qel/behavior/fold/island_fold.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"
#include "wire/src/clock.hpp"

#include <memory>
#include <vector>

namespace qel::fold {

struct FoldStores {
  ResourceFoldStore resource;
  IslandFoldStore island;
};

// The capability, resource and island handlers, in that order. `clock` must outlive them.
std::vector<std::shared_ptr<FoldHandler>> make_fold_handlers(const FoldStores& stores,
                                                             std::shared_ptr<behavior::CapabilityIndex> index,
                                                             const Clock& clock, FoldLimits limits = {});

}  // namespace qel::fold
