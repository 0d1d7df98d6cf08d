/*
 * `evaluate` records every key it is asked for in `evaluated`, under `mu`, and copies the scripted
 * rows for those keys that `entries` holds. It stamps the evaluation with a fingerprint made from
 * `fingerprint_word`. `open_view` runs `between` first and then refuses if `refuse_view` is set or
 * if the expected fingerprint no longer matches the current word. A test that changes
 * `fingerprint_word` inside `between` therefore makes the evaluation stale before the view opens.
 * `snapshot` reads the shared EntityIndex.
 */
#pragma once
// A scripted row store for record-index tests: rows evaluate to whatever the test put in
// `entries`, views can be refused or go stale, and a hook runs between evaluation and the view.

#include "src/adapter/qel/mesh/core/record_index.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace qel::mesh::testing {

// Only byte 0 and byte 31 are set and the rest stay zero, so different (b, tail) pairs give
// different keys.
inline Key32 key32(uint8_t b, uint8_t tail = 0) {
  Key32 k{};
  k[0] = b;
  k[31] = tail;
  return k;
}

// Every row built here shares the same second and third keys (key32(1) and key32(2)), so rows
// differ only by kind and subject.
inline RowKey row_key(uint8_t kind, uint8_t subject_hi, uint8_t subject_lo = 0) {
  return RowKey::make(kind, key32(1), key32(2), key32(subject_hi, subject_lo));
}

class FakeStore : public RowStore {
 public:
  struct Eval : StoreEvaluation {
    std::map<RowKey, std::vector<RowEntry>> rows;
    Fingerprint fp;
    Fingerprint fingerprint() const override { return fp; }
    // A key absent from `rows` yields a row with `present` false and no entries.
    EvaluatedRow row(const RowKey& key) const override {
      EvaluatedRow r;
      auto it = rows.find(key);
      if (it != rows.end()) {
        r.present = true;
        r.entries = it->second;
      }
      return r;
    }
  };
  struct View : StoreView {
    FakeStore* owner;
    explicit View(FakeStore* o) : owner(o) {}
    ViewIdentity identity() const override { return owner->identity; }
    // When `stale` is set, the callback is never run and -1 is returned in its place.
    int64_t run(const std::function<int64_t()>& cb) override { return owner->stale ? -1 : cb(); }
  };

  std::unique_ptr<StoreEvaluation> evaluate(std::span<const RowKey> keys) override {
    auto e = std::make_unique<Eval>();
    std::lock_guard lock(mu);
    for (const auto& k : keys) {
      evaluated.push_back(k);
      if (auto it = entries.find(k); it != entries.end()) e->rows[k] = it->second;
    }
    // The fingerprint is taken after the keys are copied, from whatever `fingerprint_word` holds
    // at that moment.
    e->fp = {fingerprint_word};
    return e;
  }
  std::unique_ptr<StoreView> open_view(std::span<const RowKey>, const Fingerprint& expected) override {
    if (between) between();
    if (refuse_view || expected != Fingerprint{fingerprint_word}) return nullptr;
    return std::make_unique<View>(this);
  }
  StoreStatus status() const override { return status_value; }
  StoreSnapshot snapshot() const override {
    StoreSnapshot s;
    s.snapshot = entity->snapshot();
    s.generation = s.snapshot->generation;
    s.generation_cell = entity->generation_cell();
    // A generation of UINT64_MAX marks the snapshot invalid.
    s.valid = entity->generation() != UINT64_MAX;
    return s;
  }

  std::mutex mu;
  std::map<RowKey, std::vector<RowEntry>> entries;
  std::vector<RowKey> evaluated;
  uint64_t fingerprint_word = 7;
  bool refuse_view = false;
  bool stale = false;
  StoreStatus status_value = StoreStatus::Usable;
  ViewIdentity identity{1, 1, 0, 0};
  std::function<void()> between;
  std::shared_ptr<EntityIndex> entity = std::make_shared<EntityIndex>();
};

struct IndexFixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<WakeEvent> wake = std::make_shared<WakeEvent>();
  std::shared_ptr<RecordIndexStats> stats = std::make_shared<RecordIndexStats>();
  // The index shares the store, wake event and stats held here, so a test can script the store and
  // read the stats of the same index.
  std::shared_ptr<RecordIndex> index = std::make_shared<RecordIndex>(store, wake, stats);

  uint64_t counter(const std::atomic<uint64_t>& c) const { return c.load(); }
};

}  // namespace qel::mesh::testing
