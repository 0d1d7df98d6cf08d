#pragma once
// The resource fold (kind 3): per resource key, the latest claim publishers have made on it —
// free, leased by a holder until a wall-clock deadline, or held. Publishers compete for one entry
// per key; the claim rules of `ResourceFold::decide` say who may overwrite whom.
//
//   body    resource_key  u64 varint
//           claim         u32 varint variant: 0 Free; 1 Leased (holder u64, lease_until_us u64);
//                         2 Held (holder u64, value u64, carried only); any other index is Decode
//
// Entries live 30 s unless the record says otherwise (bounded as fold_apply.hpp says). Thread-safe.

#include "src/adapter/qel/behavior/fold/fold_apply.hpp"
#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "src/adapter/qel/behavior/fold/fold_record.hpp"
#include "src/adapter/qel/behavior/fold/fold_store.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>

namespace qel::fold {

struct ResourceClaim {
  enum class Kind : uint8_t { Free = 0, Leased = 1, Held = 2 };
  Kind kind = Kind::Free;
  uint64_t holder = 0;          // Leased, Held
  uint64_t lease_until_us = 0;  // Leased: microseconds since the Unix epoch
  uint64_t value = 0;           // Held
  friend bool operator==(const ResourceClaim&, const ResourceClaim&) = default;

  static ResourceClaim free() { return {}; }
  static ResourceClaim leased(uint64_t holder, uint64_t until_us) { return {Kind::Leased, holder, until_us, 0}; }
  static ResourceClaim held(uint64_t holder, uint64_t value) { return {Kind::Held, holder, 0, value}; }
};

struct ResourceFoldBody {
  uint64_t resource_key = 0;
  ResourceClaim claim;
  friend bool operator==(const ResourceFoldBody&, const ResourceFoldBody&) = default;

  static Result<ResourceFoldBody, wire::RecordError> decode(FoldReader& in);
  void encode(wire::RecordWriter& out) const;
};

struct ResourceFoldEntry {
  ResourceClaim claim;
  uint64_t resource_key = 0;
  MonoTime received_at{};
  MonoTime expires_at{};
  uint64_t publisher = 0;
  uint64_t generation = 0;
  friend bool operator==(const ResourceFoldEntry&, const ResourceFoldEntry&) = default;
};

using ResourceFoldStore = FoldStore<ResourceFoldKey, ResourceFoldEntry>;

class ResourceFold final : public FoldHandler {
 public:
  // `clock` (monotonic for lifetimes, wall for leases) must outlive the handler.
  ResourceFold(ResourceFoldStore store, const Clock& clock, FoldLimits limits = {})
      : store_(std::move(store)), clock_(clock), limits_(limits) {}

  uint16_t kind() const override { return kResourceFoldKind; }
  FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) override;
  FoldStats stats() const override;

  // The claim rules: what a verified record does to the entry stored under its key (or to none).
  // `now_us` is the wall clock in microseconds since the Unix epoch.
  static FoldDecision decide(const ResourceFoldEntry* stored, const FoldRecordHeader& header,
                             const ResourceFoldBody& body, uint64_t now_us);

  const ResourceFoldStore& store() const { return store_; }

 private:
  ResourceFoldStore store_;
  const Clock& clock_;
  FoldLimits limits_;
};

}  // namespace qel::fold
