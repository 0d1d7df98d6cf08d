/*
 * Builds a node's three fold handlers: the capability fold over the shared capability index, and
 * the resource and island folds over the node's stores.
 */
#include "src/adapter/qel/behavior/fold/fold_stores.hpp"

#include "src/adapter/qel/behavior/fold/capability_fold.hpp"

namespace qel::fold {

std::vector<std::shared_ptr<FoldHandler>> make_fold_handlers(const FoldStores& stores,
                                                             std::shared_ptr<behavior::CapabilityIndex> index,
                                                             const Clock& clock, FoldLimits limits) {
  // Copying a FoldStore copies its shared pointers, so each handler works on the same tables as
  // `stores`.
  return {std::make_shared<CapabilityFold>(std::move(index), limits),
          std::make_shared<ResourceFold>(stores.resource, clock, limits),
          std::make_shared<IslandFold>(stores.island, clock, limits)};
}

}  // namespace qel::fold
