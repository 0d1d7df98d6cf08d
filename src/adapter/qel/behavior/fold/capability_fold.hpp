#pragma once
// The capability fold (kind 1): a peer's signed capability entry about one subject, folded into
// the node's capability index under (subject, publisher) — the same store, rules and sweeper as
// the entries capability announcements make (those have subject 0, so an announcement and a fold
// of subject 0 from one publisher share one entry).
//
//   body    subject          u64 varint
//           tags             list of texts
//           hardware         option: gpu_vendor (option text), gpu_count (byte), memory_gb
//                            (option u32), gpu_vram_gb (option u32)
//           nat_class        u32 varint variant, 0 to 3
//           region           option text
//           extra_id         option u64, carried only
//           reflex_addr      option: u32 variant 0 IPv4 (4 bytes, port u16 varint) or 1 IPv6 (16
//                            bytes, port u16 varint)
//           allowed_nodes    list of u64 varints
//           allowed_subnets  list of 16-byte ids
//           allowed_groups   list of 32-byte ids
//           metadata         text-to-text map (a repeated key keeps its last value)
//
// Bounds: the ttl is cut as fold_apply.hpp says; a publisher holding `max_keys_per_publisher`
// entries of the index has records for further subjects refused (`Rejected`, counted).
// Thread-safe.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/fold/fold_apply.hpp"
#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "src/adapter/qel/behavior/fold/fold_record.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::fold {

struct CapabilityFoldBody {
  uint64_t subject = 0;
  std::vector<std::string> tags;
  std::optional<behavior::HardwareSummary> hardware;
  uint8_t nat_class = 0;
  std::optional<std::string> region;
  std::optional<uint64_t> extra_id;
  std::optional<wire::SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<behavior::SubnetBytes> allowed_subnets;
  std::vector<behavior::GroupBytes> allowed_groups;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const CapabilityFoldBody&, const CapabilityFoldBody&) = default;

  static Result<CapabilityFoldBody, wire::RecordError> decode(FoldReader& in);
  void encode(wire::RecordWriter& out) const;
};

// The index entry a verified record makes (scope = subject, node = publisher, version =
// generation), its ttl cut to the limit.
behavior::CapabilityEntry capability_entry_of(const FoldRecordHeader& header, const CapabilityFoldBody& body,
                                              const FoldLimits& limits);

class CapabilityFold final : public FoldHandler {
 public:
  CapabilityFold(std::shared_ptr<behavior::CapabilityIndex> index, FoldLimits limits = {})
      : index_(std::move(index)), limits_(limits) {}

  uint16_t kind() const override { return kCapabilityFoldKind; }
  FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) override;
  FoldStats stats() const override;

  // Records refused because their publisher already held its share of the index.
  uint64_t over_publisher_cap() const { return over_cap_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<behavior::CapabilityIndex> index_;
  FoldLimits limits_;
  std::atomic<uint64_t> over_cap_{0};
};

}  // namespace qel::fold
