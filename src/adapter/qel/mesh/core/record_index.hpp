#pragma once
// The node's record index: rows named by `RowKey`, evaluated by the store in bounded batches for
// one consumer (the organisation routing loop), with the keys that changed since that consumer
// last looked kept pending.
//
// Ownership and threads: shared by reference count; every operation is thread-safe. All state but
// the row slots sits under the record index mutex (`RecordIndex::index_mutex_`, distinct from the
// node's authority-installation lock). Every operation takes it once and releases it before
// notifying the wake-up event, except `pull`, which releases it while the store evaluates and takes
// it again, after the store's verified view is open, to store results and sweep stale rows. Its
// place among the node's locks is in authority_locks.hpp; the entity index's rebuild lock is never
// held together with it: rebuild, release, then `purge_stale`.
//
// Readers of row slots (`row()`) load records without any lock and never wait on writers.

#include "src/adapter/qel/mesh/core/row_store.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace qel::mesh {

// The event the consumer waits on. `notify` stores a permit when nobody waits.
// The pending flag says that changes wait for the consumer; the consumer swaps it back to false
// before each pass.
class WakeEvent {
 public:
  void notify() {
    count_.fetch_add(1, std::memory_order_relaxed);
    pending_.store(true, std::memory_order_release);
    notify_.notify_one();
  }
  // Clears the pending flag and returns its old value.
  bool take_pending() { return pending_.exchange(false, std::memory_order_acq_rel); }
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  runtime::Notify& notifier() { return notify_; }
  uint64_t notifications() const { return count_.load(std::memory_order_relaxed); }

 private:
  runtime::Notify notify_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> pending_{false};
};

struct RecordIndexStats {
  std::atomic<uint64_t> records_stored{0};
  std::atomic<uint64_t> keys_not_stored{0};
  std::atomic<uint64_t> changes_queued{0};
  std::atomic<uint64_t> refused_pulls{0};
  std::atomic<uint64_t> stale_sweeps{0};
  std::atomic<uint64_t> stale_views{0};
  std::atomic<uint64_t> binding_records_stored{0};
  std::atomic<uint64_t> rows_purged{0};
  std::atomic<uint64_t> evaluations_without_binding{0};
};

// What a pull stored for a row.
struct EvaluatedRecord {
  EvaluatedRow row;
  ViewIdentity identity;
  uint64_t token = 0;
  uint64_t stamp = 0;
  uint64_t deadline = UINT64_MAX;  // wall-clock seconds
};

// A row's entries resolved through one entity-index snapshot.
struct BindingRecord {
  std::vector<std::optional<EntityIndexEntry>> resolved;  // one per entry, in entry order
  uint64_t generation = 0;
};

template <typename T>
using RecordSlot = runtime::SwapSlot<const T>;

// Empties `slot`; true when it held a record.
template <typename T>
bool clear_slot(RecordSlot<T>& slot) {
  return slot.exchange(nullptr) != nullptr;
}

// A row's two slots, shared with readers.
struct RowSlots {
  RecordSlot<EvaluatedRecord> evaluated;
  RecordSlot<BindingRecord> binding;
};

struct PullRequest {
  enum Kind : uint8_t { Resume = 0, ByKey = 1, Full = 2 };  // 2 and above: full
  uint8_t kind = Resume;
  std::set<Key32> keys;       // ByKey only
  bool take_pending = false;  // also take every pending key

  static PullRequest resume(bool take_pending = false) { return {Resume, {}, take_pending}; }
  static PullRequest by_key(std::set<Key32> keys, bool take_pending = false) {
    return {ByKey, std::move(keys), take_pending};
  }
  static PullRequest full(bool take_pending = false) { return {Full, {}, take_pending}; }
};

// A pull never fails: what it could not finish stays pending and it answers Refused.
struct PullOutcome {
  enum class Kind : uint8_t { NothingPending, Progress, Refused };
  Kind kind = Kind::NothingPending;
  friend bool operator==(const PullOutcome&, const PullOutcome&) = default;
};

class RecordIndex {
 public:
  static constexpr size_t kBatch = 64;

  RecordIndex(std::shared_ptr<RowStore> store, std::shared_ptr<WakeEvent> wake, std::shared_ptr<RecordIndexStats> stats);
  RecordIndex(const RecordIndex&) = delete;
  RecordIndex& operator=(const RecordIndex&) = delete;

  // The consumer interface.
  PullOutcome pull(uint64_t token, const PullRequest& request);
  void set_owner(uint64_t token);
  void clear_owner(uint64_t token);
  // (found, earliest deadline of any evaluated record).
  std::pair<bool, uint64_t> next_deadline() const;
  // Empties rows whose evaluated record's deadline is at or before `now` (wall-clock seconds).
  uint64_t expire(uint64_t now);

  // Empties the binding slot of rows resolved against an entity-index generation below `generation`.
  void purge_stale(uint64_t generation);
  void invalidate_before_epoch(uint64_t epoch);
  void clear_all();

  // Adds a row, or replaces it with a fresh version stamp and empty slots, listing it under each of
  // `refs` for invalidation by key; the key becomes pending and the consumer is woken.
  void put_row(const RowKey& key, const std::vector<Key32>& refs = {});
  // Marks a key pending and wakes the consumer.
  void mark_pending(const RowKey& key);
  // Empties the evaluated slot of every kind 2 row of this grant id and bound key and marks it
  // pending; the binding slot keeps its record. Returns how many evaluated records were dropped.
  uint64_t withdraw_grant_rows(const Key32& grant_id, const Key32& bound_key);

  // A row's slots, to read without locking; null when the key has no row.
  std::shared_ptr<RowSlots> row(const RowKey& key) const;
  std::optional<uint64_t> owner() const;
  size_t pending_count() const;
  bool resync() const;
  RowKey cursor() const;

  const std::shared_ptr<RowStore>& store() const { return store_; }
  const std::shared_ptr<WakeEvent>& wake() const { return wake_; }
  const std::shared_ptr<RecordIndexStats>& stats() const { return stats_; }

 private:
  struct Row {
    std::shared_ptr<RowSlots> slots;
    uint64_t stamp = 0;
  };
  // The keys a pull took that have a row, each with the row's version stamp at selection.
  using Batch = std::vector<std::pair<RowKey, uint64_t>>;
  // The store's results for a batch (record_index.cpp).
  struct BatchEvaluation;

  uint64_t invalidate_locked(const RowKey& key) QEL_REQUIRES(index_mutex_);
  uint64_t invalidate_all_locked() QEL_REQUIRES(index_mutex_);
  void requeue_locked(const Batch& batch) QEL_REQUIRES(index_mutex_);

  // The steps of `pull`, in order. The two refusals under the lock return whether to wake the
  // consumer once the lock and the view are let go.
  Batch select_batch_locked(const PullRequest& request) QEL_REQUIRES(index_mutex_);
  BatchEvaluation evaluate_batch(const Batch& batch);
  PullOutcome refuse_without_view(const Batch& batch);
  bool refuse_after_owner_change_locked(const Batch& batch) QEL_REQUIRES(index_mutex_);
  bool store_batch_locked(uint64_t token, const ViewIdentity& identity, const Batch& batch,
                          BatchEvaluation& evaluation) QEL_REQUIRES(index_mutex_);
  std::optional<PullOutcome::Kind> sweep_stale_locked(uint64_t token, const ViewIdentity& identity, StoreView& view)
      QEL_REQUIRES(index_mutex_);
  bool refuse_stale_view_locked(const Batch& batch) QEL_REQUIRES(index_mutex_);

  const std::shared_ptr<RowStore> store_;
  const std::shared_ptr<WakeEvent> wake_;
  const std::shared_ptr<RecordIndexStats> stats_;

  // The record index mutex: guards everything below.
  mutable wire::Mutex index_mutex_;
  std::optional<uint64_t> owner_ QEL_GUARDED_BY(index_mutex_);
  std::map<RowKey, Row> rows_ QEL_GUARDED_BY(index_mutex_);
  std::map<Key32, std::set<RowKey>> by_key_ QEL_GUARDED_BY(index_mutex_);
  std::set<RowKey> pending_ QEL_GUARDED_BY(index_mutex_);
  bool resync_ QEL_GUARDED_BY(index_mutex_) = false;
  RowKey cursor_ QEL_GUARDED_BY(index_mutex_) = RowKey::none();
  uint64_t next_stamp_ QEL_GUARDED_BY(index_mutex_) = 1;
};

}  // namespace qel::mesh
