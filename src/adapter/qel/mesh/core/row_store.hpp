#pragma once
// What the record index needs of the store that evaluates its rows: an optimistic evaluation of a
// batch stamped with a fingerprint, a verified view that confirms the fingerprint under the
// store's locks, a status, and the entity-index snapshot to resolve entries through.
//
// The keyed store (src/adapter/qel/identity/keyed_store.hpp) is the node's implementation; tests
// use their own.

#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/mesh/core/entity_index.hpp"
#include "src/adapter/qel/mesh/core/row_key.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {

// One entry of an evaluated row: a capability row of the subject (kind 1) or resting on the
// grant (kind 2). `id` is the member, resolved through the entity index.
struct RowEntry {
  Key32 id{};
  Key32 org{};
  uint64_t deadline = 0;  // wall-clock seconds
  uint64_t word = 0;
  friend bool operator==(const RowEntry&, const RowEntry&) = default;
};

// A grant as the grant map holds it.
struct GrantEntry {
  Key32 bound_key{};
  uint64_t stamp = 0;
  identity::CapabilityGrant grant;
};

struct EvaluatedRow {
  bool present = false;
  bool authoritative = false;  // for an absent row: the store is sure it cannot be evaluated
  uint64_t change_counter = 0;
  uint64_t expiry = UINT64_MAX;
  std::shared_ptr<const GrantEntry> grant;  // kind 2 and above
  std::vector<RowEntry> entries;            // sorted by id, then deadline; one per id
};

// The state a verified view was opened on.
struct ViewIdentity {
  uint64_t rows_generation = 0;
  uint64_t epoch = 0;
  uint64_t store_generation = 0;
  uint8_t poisoned = 0;
  friend bool operator==(const ViewIdentity&, const ViewIdentity&) = default;
};

using Fingerprint = std::vector<uint64_t>;

class StoreEvaluation {
 public:
  virtual ~StoreEvaluation() = default;
  virtual Fingerprint fingerprint() const = 0;
  virtual EvaluatedRow row(const RowKey& key) const = 0;
};

// Holds the store's locks while it lives; dropping it releases them.
class StoreView {
 public:
  virtual ~StoreView() = default;
  virtual ViewIdentity identity() const = 0;
  // The callback's result while the revocation store is as the view found it, else -1.
  virtual int64_t run(const std::function<int64_t()>& callback) = 0;
};

struct StoreSnapshot {
  bool valid = false;
  uint64_t generation = 0;
  std::shared_ptr<const EntitySnapshot> snapshot;
  std::shared_ptr<const std::atomic<uint64_t>> generation_cell;

  std::optional<EntityIndexEntry> lookup(const Key32& entity) const {
    if (!snapshot) return std::nullopt;
    return snapshot->lookup(entity);
  }
};

// Poisoned: the installed revocation store is poisoned; Closed: the store is closed for good (a
// refused pull then leaves its keys out of the pending set).
enum class StoreStatus : uint8_t { Usable = 0, Poisoned = 1, Closed = 2 };

class RowStore {
 public:
  virtual ~RowStore() = default;
  virtual std::unique_ptr<StoreEvaluation> evaluate(std::span<const RowKey> keys) = 0;
  virtual std::unique_ptr<StoreView> open_view(std::span<const RowKey> keys, const Fingerprint& expected) = 0;
  // Takes no lock: the record index reads it while holding a view.
  virtual StoreStatus status() const = 0;
  virtual StoreSnapshot snapshot() const = 0;
};

}  // namespace qel::mesh
