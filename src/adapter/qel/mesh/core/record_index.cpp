/*
 * Keeps, for each row key, two lock-free slots (an evaluated record and a binding record) and a
 * pending set of keys that need evaluating again, and hands that work to one owner token in
 * batches. A pull selects up to kBatch pending keys under the index mutex, has the store evaluate
 * them with the mutex released, opens a store view that must confirm the evaluation's fingerprint,
 * then takes the mutex again to store the results and, during a resync, sweep rows that are out of
 * date. Each row carries a version stamp from `put_row`; a result is stored only when the stamp
 * still matches the one recorded at selection. Every invalidating call (owner change, expiry,
 * epoch, generation purge, grant withdrawal) empties slots and marks keys pending.
 */
#include "src/adapter/qel/mesh/core/record_index.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <limits>

namespace qel::mesh {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t row_deadline(const EvaluatedRow& row) {
  // The smallest deadline among the entries; a grant's own window end counts too, so a row holding
  // an expired grant is re-evaluated rather than kept forever.
  uint64_t d = row.expiry;
  // Example: expiry 100 with entry deadlines 80 and 120 gives 80; a row with no entries takes its
  // expiry.
  for (const auto& e : row.entries) d = std::min(d, e.deadline);
  return d;
}

}  // namespace

RecordIndex::RecordIndex(std::shared_ptr<RowStore> store, std::shared_ptr<WakeEvent> wake,
                         std::shared_ptr<RecordIndexStats> stats)
    : store_(std::move(store)), wake_(std::move(wake)), stats_(std::move(stats)) {}

uint64_t RecordIndex::invalidate_locked(const RowKey& key) {
  uint64_t held = 0;
  // The key is marked pending even when it has no row; `select_batch_locked` later takes such a
  // key out of the pending set without adding it to a batch. Only a dropped evaluated record
  // counts toward the result; a dropped binding record does not.
  if (auto it = rows_.find(key); it != rows_.end()) {
    held = clear_slot(it->second.slots->evaluated) ? 1 : 0;
    clear_slot(it->second.slots->binding);
  }
  pending_.insert(key);
  return held;
}

uint64_t RecordIndex::invalidate_all_locked() {
  uint64_t sum = 0;
  for (const auto& [key, row] : rows_) sum += invalidate_locked(key);
  return sum;
}

void RecordIndex::requeue_locked(const Batch& batch) {
  for (const auto& [key, stamp] : batch) {
    auto it = rows_.find(key);
    // A changed stamp means `put_row` replaced the row, and that call has already made the key
    // pending.
    if (it != rows_.end() && it->second.stamp == stamp) pending_.insert(key);
  }
}

void RecordIndex::set_owner(uint64_t token) {
  bool pending;
  {
    wire::MutexLock lock(index_mutex_);
    // The new owner starts from nothing: every evaluated record is dropped and any resync begun by
    // an earlier owner is forgotten.
    owner_ = token;
    resync_ = false;
    stats_->changes_queued.fetch_add(invalidate_all_locked(), std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
}

void RecordIndex::clear_owner(uint64_t token) {
  wire::MutexLock lock(index_mutex_);
  // Only the token currently set clears it, so a late clear from a previous consumer leaves a
  // newer owner in place.
  if (owner_ == token) owner_.reset();
}

std::pair<bool, uint64_t> RecordIndex::next_deadline() const {
  wire::MutexLock lock(index_mutex_);
  bool found = false;
  uint64_t best = kMax;
  for (const auto& [key, row] : rows_) {
    if (auto rec = row.slots->evaluated.load()) {
      if (!found || rec->deadline < best) best = rec->deadline;
      found = true;
    }
  }
  // Rows with an empty evaluated slot are skipped; when none has a record, the answer is (false,
  // 0).
  return found ? std::pair{true, best} : std::pair{false, uint64_t{0}};
}

uint64_t RecordIndex::expire(uint64_t now) {
  wire::MutexLock lock(index_mutex_);
  std::vector<RowKey> due;
  for (const auto& [key, row] : rows_) {
    auto rec = row.slots->evaluated.load();
    if (rec && rec->deadline <= now) due.push_back(key);
  }
  uint64_t count = 0;
  // The keys whose deadline has passed become pending. No wake-up is sent from here.
  for (const auto& key : due) count += invalidate_locked(key);
  stats_->changes_queued.fetch_add(count, std::memory_order_relaxed);
  return count;
}

void RecordIndex::purge_stale(uint64_t generation) {
  bool pending;
  {
    wire::MutexLock lock(index_mutex_);
    uint64_t count = 0;
    for (const auto& [key, row] : rows_) {
      auto rec = row.slots->binding.load();
      // Only the binding slot is emptied; the evaluated record stays, and the key becomes pending
      // so that a new binding gets resolved.
      if (!rec || rec->generation >= generation) continue;
      count += clear_slot(row.slots->binding) ? 1 : 0;
      pending_.insert(key);
    }
    stats_->rows_purged.fetch_add(count, std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
}

void RecordIndex::invalidate_before_epoch(uint64_t epoch) {
  bool pending;
  {
    wire::MutexLock lock(index_mutex_);
    std::vector<RowKey> old;
    for (const auto& [key, row] : rows_) {
      auto rec = row.slots->evaluated.load();
      if (rec && rec->identity.epoch < epoch) old.push_back(key);
    }
    uint64_t sum = 0;
    for (const auto& key : old) sum += invalidate_locked(key);
    stats_->changes_queued.fetch_add(sum, std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
}

void RecordIndex::clear_all() {
  wire::MutexLock lock(index_mutex_);
  uint64_t count = 0;
  for (const auto& [key, row] : rows_) {
    count += clear_slot(row.slots->evaluated) ? 1 : 0;
    clear_slot(row.slots->binding);
  }
  // Rows, their stamps and the by-key lists stay. Only the records, the pending set and the resync
  // flag are reset.
  pending_.clear();
  resync_ = false;
  stats_->changes_queued.fetch_add(count, std::memory_order_relaxed);
}

void RecordIndex::put_row(const RowKey& key, const std::vector<Key32>& refs) {
  {
    wire::MutexLock lock(index_mutex_);
    Row& row = rows_[key];
    // An existing row keeps its RowSlots object, so a reader holding it from `row()` sees the
    // slots emptied rather than a detached copy.
    if (row.slots) {
      clear_slot(row.slots->evaluated);
      clear_slot(row.slots->binding);
    } else {
      row.slots = std::make_shared<RowSlots>();
    }
    // The new stamp (starting at 1) makes any pull that selected the earlier version refuse to
    // store its result for this row.
    row.stamp = next_stamp_++;
    // by_key_ lists are only added to here, so refs from an earlier put of the same key still lead
    // to it.
    for (const auto& r : refs) by_key_[r].insert(key);
    pending_.insert(key);
  }
  wake_->notify();
}

void RecordIndex::mark_pending(const RowKey& key) {
  {
    wire::MutexLock lock(index_mutex_);
    pending_.insert(key);
  }
  wake_->notify();
}

uint64_t RecordIndex::withdraw_grant_rows(const Key32& grant_id, const Key32& bound_key) {
  uint64_t count = 0;
  bool pending;
  {
    wire::MutexLock lock(index_mutex_);
    for (const auto& [key, row] : rows_) {
      // Every row is scanned; only grant rows whose first and second parts match both ids are
      // affected.
      if (key.kind() != RowKey::kGrant || key.first() != grant_id || key.second() != bound_key) continue;
      count += clear_slot(row.slots->evaluated) ? 1 : 0;
      pending_.insert(key);
    }
    stats_->changes_queued.fetch_add(count, std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
  return count;
}

std::shared_ptr<RowSlots> RecordIndex::row(const RowKey& key) const {
  wire::MutexLock lock(index_mutex_);
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : it->second.slots;
}

std::optional<uint64_t> RecordIndex::owner() const {
  wire::MutexLock lock(index_mutex_);
  return owner_;
}

size_t RecordIndex::pending_count() const {
  wire::MutexLock lock(index_mutex_);
  return pending_.size();
}

bool RecordIndex::resync() const {
  wire::MutexLock lock(index_mutex_);
  return resync_;
}

RowKey RecordIndex::cursor() const {
  wire::MutexLock lock(index_mutex_);
  return cursor_;
}

// ---- pull ------------------------------------------------------------------------------------

namespace {

// A refused pull stores nothing itself; whatever it could not finish was put back into the pending
// set by the step that refused it.
PullOutcome refused() { return PullOutcome{PullOutcome::Kind::Refused}; }

}  // namespace

struct RecordIndex::BatchEvaluation {
  // rows[i] holds the result for keys[i], which is batch[i], so `store_batch_locked` can pair them
  // by index.
  struct Row {
    EvaluatedRow row;
    std::optional<BindingRecord> binding;  // the entries resolved through `snapshot`
  };
  std::vector<RowKey> keys;  // the batch's keys, in batch order
  Fingerprint fingerprint;
  StoreSnapshot snapshot;
  std::vector<Row> rows;  // one per key
};

PullOutcome RecordIndex::pull(uint64_t token, const PullRequest& request) {
  Batch batch;
  {
    wire::MutexLock lock(index_mutex_);
    if (owner_ != token) {
      stats_->refused_pulls.fetch_add(1, std::memory_order_relaxed);
      // The mutex is released before the consumer is woken, in the same way as every other
      // wake-up.
      lock.unlock();
      wake_->notify();
      return refused();
    }
    batch = select_batch_locked(request);
  }

  BatchEvaluation evaluation = evaluate_batch(batch);
  std::unique_ptr<StoreView> view = store_->open_view(evaluation.keys, evaluation.fingerprint);
  // The batch keys have already left the pending set, so each refusal path below puts them back.
  if (!view) return refuse_without_view(batch);

  wire::MutexLock lock(index_mutex_);
  std::optional<PullOutcome::Kind> swept;
  bool replaced_meanwhile = false;
  bool wake = false;
  if (owner_ != token) {
    wake = refuse_after_owner_change_locked(batch);
  } else {
    const ViewIdentity identity = view->identity();
    replaced_meanwhile = store_batch_locked(token, identity, batch, evaluation);
    swept = sweep_stale_locked(token, identity, *view);
    wake = swept ? !pending_.empty() : refuse_stale_view_locked(batch);
  }
  lock.unlock();
  // The view is destroyed only after the index mutex has been released.
  view.reset();
  if (wake) wake_->notify();
  // The outcome is Refused when any row was replaced since selection, even though the other rows
  // of the batch were stored.
  return swept && !replaced_meanwhile ? PullOutcome{*swept} : refused();
}

// Invalidates what the request asks for, then takes up to `kBatch` keys of the work it names,
// continuing after the cursor and wrapping around, out of the pending set.
RecordIndex::Batch RecordIndex::select_batch_locked(const PullRequest& request) {
  std::set<RowKey> work;
  uint64_t queued = 0;
  // ByKey invalidates every row listed under each requested key. Any of these rows that do not fit
  // in this batch stay pending.
  if (request.kind == PullRequest::ByKey) {
    for (const auto& k : request.keys) {
      auto it = by_key_.find(k);
      if (it == by_key_.end()) continue;
      for (const auto& rk : it->second) {
        queued += invalidate_locked(rk);
        work.insert(rk);
      }
    }
  } else if (request.kind >= PullRequest::Full) {
    if (!resync_) {
      resync_ = true;
      queued = invalidate_all_locked();
    }
    work = pending_;
  }
  if (request.take_pending) work.insert(pending_.begin(), pending_.end());
  stats_->changes_queued.fetch_add(queued, std::memory_order_relaxed);

  std::vector<RowKey> taken;
  taken.reserve(std::min(work.size(), kBatch));
  // Example: work {a, b, c, d}, cursor b, a batch of 3 gives c, d, a and leaves the cursor at a.
  // The cursor need not be in the work set, because upper_bound finds the next key after it.
  auto start = cursor_.is_none() ? work.begin() : work.upper_bound(cursor_);
  for (auto it = start; it != work.end() && taken.size() < kBatch; ++it) taken.push_back(*it);
  for (auto it = work.begin(); it != start && taken.size() < kBatch; ++it) taken.push_back(*it);
  if (!taken.empty()) cursor_ = taken.back();

  Batch batch;
  for (const auto& k : taken) {
    pending_.erase(k);
    if (auto it = rows_.find(k); it != rows_.end()) batch.emplace_back(k, it->second.stamp);
  }
  return batch;
}

// Runs without the mutex: the store's optimistic evaluation, each row's entries resolved through
// one entity-index snapshot.
RecordIndex::BatchEvaluation RecordIndex::evaluate_batch(const Batch& batch) {
  BatchEvaluation out;
  out.keys.reserve(batch.size());
  for (const auto& [k, s] : batch) out.keys.push_back(k);
  const std::unique_ptr<StoreEvaluation> evaluation = store_->evaluate(out.keys);
  // The snapshot is taken after the evaluation, and its generation is checked against the live
  // generation cell before any binding record is stored.
  out.snapshot = store_->snapshot();
  out.rows.reserve(out.keys.size());
  for (const auto& k : out.keys) {
    BatchEvaluation::Row row{evaluation->row(k), std::nullopt};
    // Rows without entries, or any row when the snapshot is not valid, get no binding record.
    if (out.snapshot.valid && !row.row.entries.empty()) {
      BindingRecord b;
      b.generation = out.snapshot.generation;
      for (const auto& entry : row.row.entries) b.resolved.push_back(out.snapshot.lookup(entry.id));
      row.binding = std::move(b);
    }
    out.rows.push_back(std::move(row));
  }
  out.fingerprint = evaluation->fingerprint();
  return out;
}

// The store would not confirm the evaluation: the batch goes back unless the store is closed.
PullOutcome RecordIndex::refuse_without_view(const Batch& batch) {
  const StoreStatus status = store_->status();
  // A closed store gets nothing requeued, although every key still counts as not stored. The
  // consumer is woken only while the store is usable.
  if (status != StoreStatus::Closed) {
    wire::MutexLock lock(index_mutex_);
    requeue_locked(batch);
  }
  stats_->keys_not_stored.fetch_add(batch.size(), std::memory_order_relaxed);
  if (status == StoreStatus::Usable) wake_->notify();
  return refused();
}

// Another consumer attached while the store evaluated: nothing is stored.
bool RecordIndex::refuse_after_owner_change_locked(const Batch& batch) {
  requeue_locked(batch);
  stats_->refused_pulls.fetch_add(1, std::memory_order_relaxed);
  stats_->keys_not_stored.fetch_add(batch.size(), std::memory_order_relaxed);
  // Wake the consumer when keys went back to pending or when other keys were already waiting.
  return !batch.empty() || !pending_.empty();
}

// Stores each row's record under the view's identity, and its binding record when the snapshot it
// was resolved through is still current. True when a row was replaced since its selection (it goes
// back to the pending set).
bool RecordIndex::store_batch_locked(uint64_t token, const ViewIdentity& identity, const Batch& batch,
                                     BatchEvaluation& evaluation) {
  const StoreSnapshot& snap = evaluation.snapshot;
  // Without a generation cell, kMax stands for "unknown", and no binding record can then count as
  // current. Example: snapshot generation 7 with the cell now at 8 means the evaluated record is
  // stored, the binding slot is left empty, and the key goes pending again.
  const uint64_t current = snap.generation_cell ? snap.generation_cell->load(std::memory_order_acquire) : kMax;
  const bool binding_current = snap.valid && current != kMax && snap.generation == current;
  bool replaced_meanwhile = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& [key, stamp] = batch[i];
    auto it = rows_.find(key);
    if (it == rows_.end()) {
      stats_->keys_not_stored.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (it->second.stamp != stamp) {
      pending_.insert(key);
      stats_->keys_not_stored.fetch_add(1, std::memory_order_relaxed);
      replaced_meanwhile = true;
      continue;
    }
    BatchEvaluation::Row& evaluated = evaluation.rows[i];
    auto record = std::make_shared<EvaluatedRecord>();
    // The deadline is read before the row is moved into the record.
    record->deadline = row_deadline(evaluated.row);
    record->row = std::move(evaluated.row);
    record->identity = identity;
    record->token = token;
    record->stamp = stamp;
    RowSlots& slots = *it->second.slots;
    if (evaluated.binding && binding_current) {
      // The old binding is cleared before the new evaluated record goes in, so a reader never
      // pairs the new record with a binding resolved for the one before.
      clear_slot(slots.binding);
      slots.evaluated.store(std::move(record));
      slots.binding.store(std::make_shared<BindingRecord>(std::move(*evaluated.binding)));
      stats_->records_stored.fetch_add(1, std::memory_order_relaxed);
      stats_->binding_records_stored.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (evaluated.binding) {
        stats_->evaluations_without_binding.fetch_add(1, std::memory_order_relaxed);
        pending_.insert(key);
      }
      clear_slot(slots.binding);
      slots.evaluated.store(std::move(record));
      stats_->records_stored.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return replaced_meanwhile;
}

// Through the view, so that it runs only against the revocation state the view confirmed: while a
// resync lasts, invalidates every row not stored by this consumer under this view; ends the resync
// once nothing is pending. Nothing when the view went stale.
std::optional<PullOutcome::Kind> RecordIndex::sweep_stale_locked(uint64_t token, const ViewIdentity& identity,
                                                                 StoreView& view) {
  PullOutcome::Kind kind = PullOutcome::Kind::Progress;
  const int64_t ran = view.run([&]() QEL_REQUIRES(index_mutex_) -> int64_t {
    if (resync_) {
      uint64_t sum = 0;
      std::vector<RowKey> stale;
      for (const auto& [key, row] : rows_) {
        auto rec = row.slots->evaluated.load();
        // A row counts as current only when its record came from this owner, for the row's present
        // stamp, under this view's identity; rows stored by this pull pass that test.
        if (!rec || rec->token != token || rec->stamp != row.stamp || !(rec->identity == identity)) stale.push_back(key);
      }
      for (const auto& key : stale) sum += invalidate_locked(key);
      stats_->changes_queued.fetch_add(sum, std::memory_order_relaxed);
      if (sum != 0) stats_->stale_sweeps.fetch_add(1, std::memory_order_relaxed);
    }
    if (pending_.empty()) {
      resync_ = false;
      kind = PullOutcome::Kind::NothingPending;
    }
    return 0;
  });
  // A result of -1 from run means the view went stale; `kind` is then discarded and the caller
  // requeues the batch.
  if (ran == -1) return std::nullopt;
  return kind;
}

// The revocation store changed under the view: the batch goes back unless the store is closed.
bool RecordIndex::refuse_stale_view_locked(const Batch& batch) {
  const StoreStatus status = store_->status();
  if (status != StoreStatus::Closed) requeue_locked(batch);
  stats_->stale_views.fetch_add(1, std::memory_order_relaxed);
  // The batch is put back unless the store is closed. The consumer is woken only while the store
  // is usable.
  return status == StoreStatus::Usable;
}

}  // namespace qel::mesh
