#pragma once
// The keyed store: evaluates record-index rows against the node's authority state (organisation
// capability rows, held grants, the installed revocation store, the revocation epoch, the entity
// index), in two steps: an optimistic evaluation stamped with a fingerprint, then a verified view
// that confirms the fingerprint under the store's locks.
//
// Row kinds: 0 is never evaluated (counted skipped); 1 is a subject's capability rows matching the
// key; 2 is the grant with that id when bound to that key and within its window (300 s skew at
// both ends); 3 and above take only a grant accepted for a kind 2 row of the same batch.
//
// Locks (their order is in authority_locks.hpp): a verified view takes and holds the revocation
// epoch's mutex, the capability rows' notifier lock and the grant map's change lock, and the rows'
// mutex only briefly after them; `StoreView::run` takes the revocation store's merge mutex. An
// evaluation takes the epoch's mutex and the rows' mutex one after the other, never together.
// `status` and `snapshot` take no lock. Every expiry reads the wall clock given at construction.

#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/mesh/core/entity_index.hpp"
#include "src/adapter/qel/mesh/org/grant_map.hpp"
#include "src/adapter/qel/mesh/org/org_capability_rows.hpp"
#include "src/adapter/qel/mesh/org/revocation_epoch.hpp"
#include "src/adapter/qel/mesh/core/row_store.hpp"
#include "src/adapter/qel/mesh/org/installed_store_slot.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace qel::mesh {

inline constexpr uint64_t kGrantSkewSecs = 300;

struct AcceptedGrant {
  std::shared_ptr<const GrantEntry> entry;
  uint64_t expiry = 0;  // not-after + skew, saturating
};

struct FilteredGrants {
  std::map<std::pair<Key32, Key32>, AcceptedGrant> accepted;  // by (grant id, bound key)
  std::vector<uint64_t> stamps;                               // in that order
};

struct KeyedStoreParts {
  std::shared_ptr<EntityIndex> entity_index;
  std::shared_ptr<OrgCapabilityRows> rows;
  std::shared_ptr<InstalledStoreSlot> revocation;
  std::shared_ptr<GrantMap> grants;
  std::shared_ptr<RevocationEpoch> epoch;
};

class KeyedStore final : public RowStore {
 public:
  KeyedStore(KeyedStoreParts parts, const Clock& clock);

  std::unique_ptr<StoreEvaluation> evaluate(std::span<const RowKey> keys) override;
  std::unique_ptr<StoreView> open_view(std::span<const RowKey> keys, const Fingerprint& expected) override;
  StoreStatus status() const override;
  StoreSnapshot snapshot() const override;

  static FilteredGrants filter_batch(const GrantSnapshot& grants, std::span<const RowKey> keys, uint64_t now);

  uint64_t skipped_rows() const { return skipped_.load(std::memory_order_relaxed); }
  const KeyedStoreParts& parts() const { return parts_; }

 private:
  uint64_t now_secs() const;

  const KeyedStoreParts parts_;
  const Clock& clock_;
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace qel::mesh
