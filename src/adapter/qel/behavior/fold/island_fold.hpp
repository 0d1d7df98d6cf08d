#pragma once
// The island fold (kind 4): per island id, the latest report of the node that reports the island.
// Only the reporter may publish its island, and once a publisher's report is stored only that
// publisher can update it until the entry expires.
//
//   body    island_id  u64 varint
//           members    list of u32 varints (at most 5 bytes each)
//           reporter   u64 varint, a node id
//           labels     list of texts
//           score      f32, 4 bytes little-endian; NaN and the infinities are refused
//           weight     u32 varint, carried only
//
// Entries live 30 s unless the record says otherwise (bounded as fold_apply.hpp says). Thread-safe.

#include "src/adapter/qel/behavior/fold/fold_apply.hpp"
#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "src/adapter/qel/behavior/fold/fold_record.hpp"
#include "src/adapter/qel/behavior/fold/fold_store.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::fold {

struct IslandReport {
  uint64_t island_id = 0;
  std::vector<uint32_t> members;
  uint64_t reporter = 0;
  std::vector<std::string> labels;
  uint32_t score_bits = 0;  // the f32 as sent
  uint32_t weight = 0;
  friend bool operator==(const IslandReport&, const IslandReport&) = default;

  float score() const;
  // Finite: the bits with the sign cleared are at most 0x7F7FFFFF.
  bool score_is_finite() const { return (score_bits & 0x7FFF'FFFFu) <= 0x7F7F'FFFFu; }
  static uint32_t bits_of(float score);

  static Result<IslandReport, wire::RecordError> decode(FoldReader& in);
  void encode(wire::RecordWriter& out) const;
};

struct IslandFoldEntry {
  std::vector<uint32_t> members;
  std::vector<std::string> labels;
  uint64_t island_id = 0;
  uint64_t reporter = 0;
  float score = 0;
  uint32_t weight = 0;
  MonoTime received_at{};
  MonoTime expires_at{};
  uint64_t publisher = 0;
  uint64_t generation = 0;
};

using IslandFoldStore = FoldStore<IslandFoldKey, IslandFoldEntry>;

class IslandFold final : public FoldHandler {
 public:
  // `clock` (monotonic) must outlive the handler.
  IslandFold(IslandFoldStore store, const Clock& clock, FoldLimits limits = {})
      : store_(std::move(store)), clock_(clock), limits_(limits) {}

  uint16_t kind() const override { return kIslandFoldKind; }
  FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) override;
  FoldStats stats() const override;

  // The island rules for a verified record against the entry stored under its id (or none).
  static FoldDecision decide(const IslandFoldEntry* stored, const FoldRecordHeader& header, const IslandReport& report);

  const IslandFoldStore& store() const { return store_; }

 private:
  IslandFoldStore store_;
  const Clock& clock_;
  FoldLimits limits_;
};

}  // namespace qel::fold
