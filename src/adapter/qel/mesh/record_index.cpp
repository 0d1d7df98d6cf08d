/*
 * Keeps, for each row key, a pair of slots (an evaluated record and a binding record) and a
 * pending set of keys whose records must be recomputed. Writers such as put_row, the invalidators,
 * expire and purge_stale clear slots, queue keys and wake the worker. The owner named by set_owner
 * drains the queue through pull in three steps: it picks a batch under the mutex, evaluates it in
 * the store without the mutex, then stores results only for rows whose version stamp did not
 * change meanwhile. by_key_ maps a referenced key to the rows that cite it, and resync_ marks a
 * full pass in progress.
 */
#include "src/adapter/qel/mesh/record_index.hpp"

#include <algorithm>
#include <limits>

namespace qel::mesh {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t row_deadline(const EvaluatedRow& row) {
  // The smallest deadline among the entries; a grant's own window end counts too, so a row holding
  // an expired grant is re-evaluated rather than kept forever.
  uint64_t d = row.expiry;
  // Example: expiry 100 and entry deadlines 80 and 120 give 80.
  for (const auto& e : row.entries) d = std::min(d, e.deadline);
  return d;
}

}  // namespace

RecordIndex::RecordIndex(std::shared_ptr<RowStore> store, std::shared_ptr<WakeEvent> wake,
                         std::shared_ptr<RecordIndexStats> stats)
    : store_(std::move(store)), wake_(std::move(wake)), stats_(std::move(stats)) {}

// Returns 1 only when an evaluated record was actually held, so callers count real invalidations.
uint64_t RecordIndex::invalidate_locked(const RowKey& key) {
  uint64_t held = 0;
  if (auto it = rows_.find(key); it != rows_.end()) {
    held = it->second.slots->evaluated.clear() ? 1 : 0;
    it->second.slots->binding.clear();
  }
  // The key is queued even when no row exists for it.
  pending_.insert(key);
  return held;
}

uint64_t RecordIndex::invalidate_all_locked() {
  uint64_t sum = 0;
  for (const auto& [key, row] : rows_) sum += invalidate_locked(key);
  return sum;
}

// A key is requeued only if its row still carries the stamp seen at selection. A row rewritten by
// put_row got a new stamp, and put_row already queued its key.
void RecordIndex::requeue_locked(const std::vector<std::pair<RowKey, uint64_t>>& kept) {
  for (const auto& [key, stamp] : kept) {
    auto it = rows_.find(key);
    if (it != rows_.end() && it->second.stamp == stamp) pending_.insert(key);
  }
}

void RecordIndex::notify_if_pending() {
  bool pending;
  {
    std::lock_guard lock(index_mutex_);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
}

// Taking ownership clears resync_ and invalidates every row, so the new owner rebuilds all records
// under its own token.
void RecordIndex::set_owner(uint64_t token) {
  bool pending;
  {
    std::lock_guard lock(index_mutex_);
    owner_ = token;
    resync_ = false;
    stats_->changes_queued.fetch_add(invalidate_all_locked(), std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
}

// A token that no longer matches leaves the current owner in place.
void RecordIndex::clear_owner(uint64_t token) {
  std::lock_guard lock(index_mutex_);
  if (owner_ == token) owner_.reset();
}

// Returns {false, 0} when no row holds an evaluated record; otherwise returns the earliest record
// deadline.
std::pair<bool, uint64_t> RecordIndex::next_deadline() const {
  std::lock_guard lock(index_mutex_);
  bool found = false;
  uint64_t best = kMax;
  for (const auto& [key, row] : rows_) {
    if (auto rec = row.slots->evaluated.load()) {
      if (!found || rec->deadline < best) best = rec->deadline;
      found = true;
    }
  }
  return found ? std::pair{true, best} : std::pair{false, uint64_t{0}};
}

// A deadline equal to now counts as due. Rows without a record are never due. The return value
// counts only records actually cleared.
uint64_t RecordIndex::expire(uint64_t now) {
  std::lock_guard lock(index_mutex_);
  std::vector<RowKey> due;
  for (const auto& [key, row] : rows_) {
    auto rec = row.slots->evaluated.load();
    if (rec && rec->deadline <= now) due.push_back(key);
  }
  uint64_t count = 0;
  for (const auto& key : due) count += invalidate_locked(key);
  stats_->changes_queued.fetch_add(count, std::memory_order_relaxed);
  return count;
}

// Only rows whose binding predates generation lose it. The evaluated record stays, but the key is
// queued so a later pull rebinds it.
void RecordIndex::purge_stale(uint64_t generation) {
  bool pending;
  {
    std::lock_guard lock(index_mutex_);
    uint64_t count = 0;
    for (const auto& [key, row] : rows_) {
      auto rec = row.slots->binding.load();
      if (!rec || rec->generation >= generation) continue;
      count += row.slots->binding.clear() ? 1 : 0;
      pending_.insert(key);
    }
    stats_->rows_purged.fetch_add(count, std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
}

// Invalidates rows whose record was built under a view identity with an epoch older than epoch.
void RecordIndex::invalidate_before_epoch(uint64_t epoch) {
  bool pending;
  {
    std::lock_guard lock(index_mutex_);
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

// Unlike the invalidators, this also empties pending_ and wakes no one. Nothing is re-evaluated
// until a later put or invalidation queues keys again.
void RecordIndex::clear_all() {
  std::lock_guard lock(index_mutex_);
  uint64_t count = 0;
  for (const auto& [key, row] : rows_) {
    count += row.slots->evaluated.clear() ? 1 : 0;
    row.slots->binding.clear();
  }
  pending_.clear();
  resync_ = false;
  stats_->changes_queued.fetch_add(count, std::memory_order_relaxed);
}

void RecordIndex::put_row(const RowKey& key, const std::vector<Key32>& refs) {
  {
    std::lock_guard lock(index_mutex_);
    // operator[] creates the row on first put. A re-put keeps the same slots object, so holders of
    // row() see both records cleared.
    Row& row = rows_[key];
    if (row.slots) {
      row.slots->evaluated.clear();
      row.slots->binding.clear();
    } else {
      row.slots = std::make_shared<RowSlots>();
    }
    // A fresh stamp makes any pull that selected this row before the put discard its result.
    row.stamp = next_stamp_++;
    // References are only ever added here: a re-put with fewer refs leaves the older by_key_
    // entries pointing at this row.
    for (const auto& r : refs) by_key_[r].insert(key);
    pending_.insert(key);
  }
  wake_->notify();
}

void RecordIndex::mark_pending(const RowKey& key) {
  {
    std::lock_guard lock(index_mutex_);
    pending_.insert(key);
  }
  wake_->notify();
}

uint64_t RecordIndex::withdraw_grant_rows(const Key32& grant_id, const Key32& bound_key) {
  uint64_t count = 0;
  bool pending;
  {
    std::lock_guard lock(index_mutex_);
    for (const auto& [key, row] : rows_) {
      // Only rows of kind 2 whose first and second keys match are touched, and their binding slot
      // is left as it is.
      if (key.kind() != 2 || key.first() != grant_id || key.second() != bound_key) continue;
      count += row.slots->evaluated.clear() ? 1 : 0;
      pending_.insert(key);
    }
    stats_->changes_queued.fetch_add(count, std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) wake_->notify();
  return count;
}

std::shared_ptr<RowSlots> RecordIndex::row(const RowKey& key) const {
  std::lock_guard lock(index_mutex_);
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : it->second.slots;
}

std::optional<uint64_t> RecordIndex::owner() const {
  std::lock_guard lock(index_mutex_);
  return owner_;
}

size_t RecordIndex::pending_count() const {
  std::lock_guard lock(index_mutex_);
  return pending_.size();
}

bool RecordIndex::resync() const {
  std::lock_guard lock(index_mutex_);
  return resync_;
}

RowKey RecordIndex::cursor() const {
  std::lock_guard lock(index_mutex_);
  return cursor_;
}

PullOutcome RecordIndex::pull(uint64_t token, const PullRequest& request) {
  using K = PullOutcome::Kind;
  const PullOutcome refused{K::Refused, {}};

  // Choose the batch.
  std::vector<std::pair<RowKey, uint64_t>> kept;  // key, version stamp at selection
  {
    std::unique_lock lock(index_mutex_);
    // A pull by a token that does not own the index is refused, but it still notifies the wake
    // event.
    if (owner_ != token) {
      stats_->refused_pulls.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      wake_->notify();
      return refused;
    }
    std::set<RowKey> work;
    uint64_t c = 0;
    // ByKey invalidates and selects every row citing a requested key. A Full or higher kind starts
    // a resync by invalidating every row, then works from pending_.
    if (request.kind == PullRequest::ByKey) {
      for (const auto& k : request.keys) {
        auto it = by_key_.find(k);
        if (it == by_key_.end()) continue;
        for (const auto& rk : it->second) {
          c += invalidate_locked(rk);
          work.insert(rk);
        }
      }
    } else if (request.kind >= PullRequest::Full) {
      if (!resync_) {
        resync_ = true;
        c = invalidate_all_locked();
      }
      // While resync_ is already set, a repeated Full request does not invalidate again; it just
      // continues through pending_.
      work = pending_;
    }
    if (request.take_pending) work.insert(pending_.begin(), pending_.end());
    stats_->changes_queued.fetch_add(c, std::memory_order_relaxed);

    std::vector<RowKey> batch;
    batch.reserve(std::min(work.size(), kBatch));
    // Selection is round-robin from the cursor: keys after cursor_ come first, then selection
    // wraps to the start, up to kBatch keys. Example: work {a,b,c,d}, cursor b and kBatch 3 give
    // c, d, a, and the cursor becomes a.
    auto start = cursor_.is_none() ? work.begin() : work.upper_bound(cursor_);
    for (auto it = start; it != work.end() && batch.size() < kBatch; ++it) batch.push_back(*it);
    for (auto it = work.begin(); it != start && batch.size() < kBatch; ++it) batch.push_back(*it);
    if (!batch.empty()) cursor_ = batch.back();

    for (const auto& k : batch) {
      // Selected keys leave pending_ now. The stamp recorded here is what the store step checks
      // later.
      pending_.erase(k);
      if (auto it = rows_.find(k); it != rows_.end()) kept.emplace_back(k, it->second.stamp);
    }
  }

  // Evaluate without the mutex.
  std::vector<RowKey> keys;
  keys.reserve(kept.size());
  for (const auto& [k, s] : kept) keys.push_back(k);
  // The mutex is released during evaluation. A put_row that lands meanwhile changes the row's
  // stamp and is caught below.
  auto evaluation = store_->evaluate(keys);
  const StoreSnapshot snap = store_->snapshot();
  struct Evaluated {
    EvaluatedRow row;
    std::optional<BindingRecord> binding;
  };
  std::vector<Evaluated> evaluated;
  evaluated.reserve(keys.size());
  for (const auto& k : keys) {
    Evaluated e{evaluation->row(k), std::nullopt};
    // A binding is built only from a valid snapshot and only for rows with entries; each entry id
    // is resolved at the snapshot's generation.
    if (snap.valid && !e.row.entries.empty()) {
      BindingRecord b;
      b.generation = snap.generation;
      for (const auto& entry : e.row.entries) b.resolved.push_back(snap.lookup(entry.id));
      e.binding = std::move(b);
    }
    evaluated.push_back(std::move(e));
  }
  auto view = store_->open_view(keys, evaluation->fingerprint());

  // With no view, the kept keys are requeued unless status is 2, and the wake event fires only on
  // status 0.
  if (!view) {
    const int status = store_->status();
    if (status != 2) {
      std::lock_guard lock(index_mutex_);
      requeue_locked(kept);
    }
    stats_->keys_not_stored.fetch_add(kept.size(), std::memory_order_relaxed);
    if (status == 0) wake_->notify();
    return refused;
  }

  std::unique_lock lock(index_mutex_);
  // Ownership may have changed during evaluation. In that case nothing is stored and the whole
  // batch goes back to pending.
  if (owner_ != token) {
    requeue_locked(kept);
    stats_->refused_pulls.fetch_add(1, std::memory_order_relaxed);
    stats_->keys_not_stored.fetch_add(kept.size(), std::memory_order_relaxed);
    const bool pending = !pending_.empty();
    lock.unlock();
    view.reset();
    if (!kept.empty() || pending) wake_->notify();
    return refused;
  }

  const uint64_t current = snap.generation_cell ? snap.generation_cell->load(std::memory_order_acquire) : kMax;
  // A binding is stored only if the snapshot's generation still equals the live generation cell. A
  // missing cell reads as kMax, which never matches.
  const bool binding_current = snap.valid && current != kMax && snap.generation == current;
  const ViewIdentity identity = view->identity();
  bool changed_under_us = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& [key, stamp] = kept[i];
    auto it = rows_.find(key);
    if (it == rows_.end()) {
      stats_->keys_not_stored.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The row was rewritten during evaluation: its result is discarded, its key is requeued, and
    // the pull as a whole reports Refused.
    if (it->second.stamp != stamp) {
      pending_.insert(key);
      stats_->keys_not_stored.fetch_add(1, std::memory_order_relaxed);
      changed_under_us = true;
      continue;
    }
    auto record = std::make_shared<EvaluatedRecord>();
    record->deadline = row_deadline(evaluated[i].row);
    record->row = std::move(evaluated[i].row);
    record->identity = identity;
    record->token = token;
    record->stamp = stamp;
    RowSlots& slots = *it->second.slots;
    // The binding is cleared, then the new record is stored, then the new binding is set. A reader
    // therefore never sees an old binding beside the new record.
    if (evaluated[i].binding && binding_current) {
      slots.binding.clear();
      slots.evaluated.store(std::move(record));
      slots.binding.store(std::make_shared<BindingRecord>(std::move(*evaluated[i].binding)));
      stats_->records_stored.fetch_add(1, std::memory_order_relaxed);
      stats_->binding_records_stored.fetch_add(1, std::memory_order_relaxed);
    } else {
      // A binding computed against an outdated generation is dropped, and the key is requeued so a
      // later pull rebinds it.
      if (evaluated[i].binding) {
        stats_->evaluations_without_binding.fetch_add(1, std::memory_order_relaxed);
        pending_.insert(key);
      }
      slots.binding.clear();
      slots.evaluated.store(std::move(record));
      stats_->records_stored.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Stale sweep, through the view so that it runs only against the revocation state it confirmed.
  PullOutcome sweep{K::Progress, {}};
  // The sweep runs inside view->run, and a return of -1 is handled like a stale view: the batch is
  // requeued unless status is 2, and the pull is refused.
  const int64_t ran = view->run([&]() -> int64_t {
    // During a resync, every row not stored by this token at its current stamp under this view's
    // identity is invalidated and queued. Once pending_ is empty, resync_ ends and the outcome
    // becomes NothingPending.
    if (resync_) {
      uint64_t sum = 0;
      std::vector<RowKey> stale;
      for (const auto& [key, row] : rows_) {
        auto rec = row.slots->evaluated.load();
        if (!rec || rec->token != token || rec->stamp != row.stamp || !(rec->identity == identity)) stale.push_back(key);
      }
      for (const auto& key : stale) sum += invalidate_locked(key);
      stats_->changes_queued.fetch_add(sum, std::memory_order_relaxed);
      if (sum != 0) stats_->stale_sweeps.fetch_add(1, std::memory_order_relaxed);
    }
    if (pending_.empty()) {
      resync_ = false;
      sweep.kind = K::NothingPending;
    }
    return 0;
  });
  if (ran == -1) {
    const int status = store_->status();
    if (status != 2) requeue_locked(kept);
    stats_->stale_views.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    view.reset();
    if (status == 0) wake_->notify();
    return refused;
  }

  const bool pending = !pending_.empty();
  lock.unlock();
  view.reset();
  if (pending) wake_->notify();
  // Results stored above stand even when Refused is returned; here Refused only signals that some
  // rows changed during evaluation.
  return changed_under_us ? refused : sweep;
}

}  // namespace qel::mesh
