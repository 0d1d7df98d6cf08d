/*
 * Evaluates batches of row keys against the organisation capability rows, the grant map, the
 * installed revocation store and the revocation epoch. `evaluate` reads each of these in turn
 * without holding them together. It stamps its result with a fingerprint of the rows' generation,
 * the epoch counter, the store's generation and poison bit, the closed flag and the accepted
 * grants' stamps. `open_view` takes the epoch mutex, the rows' notifier lock and the grant map's
 * change lock, then rebuilds the same fingerprint. It returns a view that keeps those locks only
 * when the fingerprint equals the one the caller expects.
 */
#include "src/adapter/qel/mesh/org/keyed_store.hpp"
#include "wire/src/saturating.hpp"
#include "wire/src/validity_window.hpp"

#include "wire/src/mutex.hpp"
#include <algorithm>
#include <chrono>

namespace qel::mesh {

namespace {

// With no floor map, or no floor for the row's (org, member), the row passes; only a strictly
// smaller binding generation fails, e.g. generation 3 against floor 4.
bool below_floor(const identity::FloorMap* floors, const CapabilityRow& row) {
  if (!floors) return false;
  auto it = floors->find(identity::FloorKey{row.org, identity::EntityId(row.member)});
  return it != floors->end() && row.generation < it->second;
}

// Layout: rows generation, epoch, store generation (0 without a store), poisoned bit, closed bit,
// stamp count, then each accepted stamp in the map's (grant id, bound key) order; a grant
// re-published under a new stamp therefore changes the fingerprint.
Fingerprint make_fingerprint(uint64_t rows_gen, uint64_t epoch, const identity::StorePoisonStatus& st, bool closed,
                             const FilteredGrants& grants) {
  Fingerprint fp{rows_gen, epoch, st.store ? st.generation : 0, st.store && st.poisoned ? 1u : 0u, closed ? 1u : 0u,
                 grants.stamps.size()};
  fp.insert(fp.end(), grants.stamps.begin(), grants.stamps.end());
  return fp;
}

// Result of one `evaluate`: rows by key, plus the grant map's change counter to report for keys
// that have no row.
class Evaluation final : public StoreEvaluation {
 public:
  Fingerprint fp;
  std::map<RowKey, EvaluatedRow> rows;
  uint64_t change_counter = 0;
  bool flag = false;

  Fingerprint fingerprint() const override { return fp; }

  EvaluatedRow row(const RowKey& key) const override {
    auto it = rows.find(key);
    if (it == rows.end()) {
      EvaluatedRow absent;
      absent.change_counter = change_counter;
      // A missing grant-kind row is authoritative only when `flag` is set, which `evaluate` does
      // when the counter it read equals kMaxU64 - 1.
      absent.authoritative = flag && key.kind() == RowKey::kGrant;
      return absent;
    }
    EvaluatedRow out = it->second;
    auto by_id = [](const RowEntry& a, const RowEntry& b) {
      if (a.id != b.id) return a.id < b.id;
      return a.deadline < b.deadline;
    };
    // Sorts by id, then deadline: insertion sort up to 20 entries, a stable sort beyond; both keep
    // equal entries in order.
    if (out.entries.size() <= 20) {
      for (size_t i = 1; i < out.entries.size(); ++i) {
        for (size_t j = i; j > 0 && by_id(out.entries[j], out.entries[j - 1]); --j) {
          std::swap(out.entries[j], out.entries[j - 1]);
        }
      }
    } else {
      std::stable_sort(out.entries.begin(), out.entries.end(), by_id);
    }
    // Keeps the first entry of each id, which after the sort has the earliest deadline: ids A(50),
    // A(30), B(10) become A(30), B(10).
    out.entries.erase(std::unique(out.entries.begin(), out.entries.end(),
                                  [](const RowEntry& a, const RowEntry& b) { return a.id == b.id; }),
                      out.entries.end());
    return out;
  }
};

// Owns the three locks `open_view` took, for as long as the view lives, together with the store
// status and identity that the fingerprint matched.
class View final : public StoreView {
 public:
  View(std::unique_lock<std::mutex> epoch, std::unique_lock<std::mutex> notifier, std::unique_lock<std::mutex> change,
       identity::StorePoisonStatus status, ViewIdentity id)
      : epoch_(std::move(epoch)),
        notifier_(std::move(notifier)),
        change_(std::move(change)),
        status_(std::move(status)),
        id_(id) {}
  ~View() override {
    // Release in reverse order of taking.
    change_.unlock();
    notifier_.unlock();
    epoch_.unlock();
  }

  ViewIdentity identity() const override { return id_; }

  // Without an installed store the callback runs unchecked. Otherwise it runs under the store's
  // merge mutex, and only if the store is unpoisoned, still at the captured generation, and its
  // registry membership equals the captured poison bit; any mismatch returns -1 without calling
  // it.
  int64_t run(const std::function<int64_t()>& callback) override {
    if (!status_.store) return callback();
    identity::RevocationCore& core = *status_.store;
    wire::MutexLock merge(core.merge_mutex());
    const auto [generation, core_poisoned] = core.generation_state();
    const bool in_registry = identity::path_registry_contains(core.key(), core.path());
    if (core_poisoned || generation != id_.store_generation || in_registry != (id_.poisoned != 0)) return -1;
    return callback();
  }

 private:
  std::unique_lock<std::mutex> epoch_;
  std::unique_lock<std::mutex> notifier_;
  std::unique_lock<std::mutex> change_;
  identity::StorePoisonStatus status_;
  ViewIdentity id_;
};

}  // namespace

KeyedStore::KeyedStore(KeyedStoreParts parts, const Clock& clock) : parts_(std::move(parts)), clock_(clock) {}

// Clock readings before the epoch give 0 seconds.
uint64_t KeyedStore::now_secs() const {
  const auto since = clock_.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Considers only grant-kind keys, each (grant id, bound key) pair once. A grant is accepted when
// the map holds that id, its bound key equals the key's second half, it validates, and now lies in
// its not_before..not_after window with kGrantSkewSecs of skew. Its expiry is not_after + 300,
// saturating. Stamps follow the map's key order, so the same accepted set always yields the same
// list.
FilteredGrants KeyedStore::filter_batch(const GrantSnapshot& grants, std::span<const RowKey> keys, uint64_t now) {
  FilteredGrants out;
  for (const auto& key : keys) {
    if (key.kind() != RowKey::kGrant) continue;
    const std::pair<Key32, Key32> id{key.first(), key.second()};
    if (out.accepted.contains(id)) continue;
    auto it = grants.grants.find(id.first);
    if (it == grants.grants.end() || it->second->bound_key != id.second) continue;
    const identity::CapabilityGrant& g = it->second->grant;
    if (!g.validate().ok()) continue;
    if (!wire::within_window(now, g.not_before, g.not_after, kGrantSkewSecs)) continue;
    out.accepted.emplace(id, AcceptedGrant{it->second, wire::saturating_add(g.not_after, kGrantSkewSecs)});
  }
  for (const auto& [id, a] : out.accepted) out.stamps.push_back(a.entry->stamp);
  return out;
}

// Reads the epoch, revocation store, grant counter and filtered grants each on its own, then walks
// the keys under the rows' mutex. An exhausted epoch, closed rows or a poisoned store produce no
// rows and count every key as skipped.
std::unique_ptr<StoreEvaluation> KeyedStore::evaluate(std::span<const RowKey> keys) {
  const uint64_t now = now_secs();
  uint64_t epoch;
  bool exhausted;
  {
    wire::MutexLock lock(parts_.epoch->mutex);
    epoch = parts_.epoch->counter();
    exhausted = parts_.epoch->exhausted();
  }
  const identity::StorePoisonStatus st = identity::store_poison_status(parts_.revocation->load());
  std::shared_ptr<const identity::FloorMap> floors;
  if (st.store) floors = st.store->current_floors();
  const uint64_t change_counter = parts_.grants->counter();
  const FilteredGrants filtered = filter_batch(*parts_.grants->load(), keys, now);

  auto ev = std::make_unique<Evaluation>();
  ev->change_counter = change_counter;
  ev->flag = change_counter == wire::kMaxU64 - 1;
  uint64_t skipped = 0;
  uint64_t rows_gen;
  bool closed;
  {
    OrgCapabilityRows& rows = *parts_.rows;
    wire::MutexLock lock(rows.mutex);
    closed = rows.closed();
    rows_gen = rows.generation;
    if (exhausted || closed || (st.store && st.poisoned)) {
      skipped = keys.size();
    } else {
      for (const auto& key : keys) {
        EvaluatedRow r;
        r.present = true;
        r.change_counter = change_counter;
        // Kind 0 keys never get a row and count as skipped.
        if (key.kind() == RowKey::kUnevaluated) {
          ++skipped;
          continue;
        }
        // Keeps the subject's listed rows whose kind and both key halves equal this key and that
        // are live: not removed, deadline after now, not below a floor. A row with deadline 100 is
        // dropped at now 100. A subject key gets a present row even with no entries.
        if (key.kind() == RowKey::kSubjectRows) {
          if (auto it = rows.by_subject.find(key.subject()); it != rows.by_subject.end()) {
            for (const auto& rk : it->second) {
              if (rk.kind() != key.kind() || rk.first() != key.first() || rk.second() != key.second()) continue;
              auto row = rows.rows.find(rk);
              if (row == rows.rows.end() || row->second.removed || now >= row->second.deadline) continue;
              if (below_floor(floors.get(), row->second)) continue;
              r.entries.push_back(RowEntry{row->second.member, row->second.org, row->second.deadline,
                                           row->second.generation});
            }
          }
          ev->rows[key] = std::move(r);
          continue;
        }
        // Any other kind needs its (first, second) pair accepted by `filter_batch`. Since only
        // grant-kind keys are filtered, a kind 3 key finds one only when a grant-kind key with the
        // same halves is in the batch; otherwise it is skipped.
        auto acc = filtered.accepted.find({key.first(), key.second()});
        if (acc == filtered.accepted.end()) {
          ++skipped;
          continue;
        }
        r.grant = acc->second.entry;
        r.expiry = acc->second.expiry;
        if (auto it = rows.by_grant.find(key.first()); it != rows.by_grant.end()) {
          for (const auto& rk : it->second) {
            auto row = rows.rows.find(rk);
            if (row == rows.rows.end()) continue;
            const CapabilityRow& cr = row->second;
            // A row listed under the grant counts only if it is still grant-kind for this id, not
            // removed, before its deadline and at or above its floor.
            if (cr.removed || cr.deadline <= now || cr.kind != RowKey::kGrant || cr.grant_id != key.first()) continue;
            if (below_floor(floors.get(), cr)) continue;
            r.entries.push_back(RowEntry{cr.member, cr.org, cr.deadline, cr.generation});
          }
        }
        ev->rows[key] = std::move(r);
      }
    }
  }
  skipped_.fetch_add(skipped, std::memory_order_relaxed);
  // The closed bit also covers an exhausted epoch, exactly as `open_view` computes it.
  ev->fp = make_fingerprint(rows_gen, epoch, st, exhausted || closed, filtered);
  return ev;
}

// Takes the epoch, notifier and change locks in that order before any read, and holds the rows'
// mutex only to read the closed flag and generation. The fingerprint uses a fresh clock reading,
// so a grant that left its window since `evaluate` changes the stamp list, and the view is
// refused.
std::unique_ptr<StoreView> KeyedStore::open_view(std::span<const RowKey> keys, const Fingerprint& expected) {
  std::unique_lock epoch_lock(parts_.epoch->mutex);
  std::unique_lock notifier_lock(parts_.rows->notifier_lock);
  std::unique_lock change_lock(parts_.grants->change_lock());
  identity::StorePoisonStatus st = identity::store_poison_status(parts_.revocation->load());
  uint64_t rows_gen;
  bool closed;
  {
    wire::MutexLock lock(parts_.rows->mutex);
    closed = parts_.rows->closed();
    rows_gen = parts_.rows->generation;
  }
  const bool exhausted = parts_.epoch->exhausted();
  const uint64_t epoch = parts_.epoch->counter();
  const FilteredGrants filtered = filter_batch(*parts_.grants->load(), keys, now_secs());
  const Fingerprint fp = make_fingerprint(rows_gen, epoch, st, exhausted || closed, filtered);
  if (exhausted || closed || fp != expected) return nullptr;  // the scoped locks release
  const ViewIdentity id{rows_gen, epoch, st.store ? st.generation : 0,
                        static_cast<uint8_t>(st.store && st.poisoned ? 1 : 0)};
  return std::make_unique<View>(std::move(epoch_lock), std::move(notifier_lock), std::move(change_lock),
                                std::move(st), id);
}

// Lock-free reads; closed takes precedence over poisoned.
StoreStatus KeyedStore::status() const {
  if (parts_.epoch->exhausted() || parts_.rows->closed()) return StoreStatus::Closed;
  if (auto core = parts_.revocation->load(); core && core->poisoned()) return StoreStatus::Poisoned;
  return StoreStatus::Usable;
}

// Reads the index generation before and after taking the snapshot, and marks the result invalid if
// either read is kMaxU64. The returned generation is the snapshot's own, not either read.
StoreSnapshot KeyedStore::snapshot() const {
  StoreSnapshot s;
  const EntityIndex& idx = *parts_.entity_index;
  const uint64_t before = idx.generation();
  s.snapshot = idx.snapshot();
  const uint64_t after = idx.generation();
  s.valid = before != wire::kMaxU64 && after != wire::kMaxU64;
  s.generation = s.snapshot->generation;
  s.generation_cell = idx.generation_cell();
  return s;
}

}  // namespace qel::mesh
