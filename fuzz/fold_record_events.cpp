// Fold records of subprotocol 0x1000 from peers and strangers: only a sender with an entity bound
// reaches the node's fold registry, and then each record whose kind has a handler reaches that
// handler once, whole, in order, with the sender's entity.
//
// Input: the delivery script (fuzz/support/delivery_node.hpp).
#include "fuzz/support/delivery_node.hpp"
#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

struct Seen {
  const uint8_t* data;
  size_t size;
};

class RecordingFold final : public fold::FoldHandler {
 public:
  RecordingFold(uint16_t kind, const identity::EntityId& entity, std::vector<Seen>& seen)
      : kind_(kind), entity_(entity), seen_(seen) {}
  uint16_t kind() const override { return kind_; }
  fold::FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) override {
    const auto k = decode_fold_kind(record);
    if (!k || *k != kind_ || sender != entity_) __builtin_trap();
    seen_.push_back(Seen{record.data(), record.size()});
    return fold::FoldResult(fold::FoldOutcome::Inserted);
  }
  fold::FoldStats stats() const override { return fold::FoldStats{.kind = kind_}; }

 private:
  uint16_t kind_;
  identity::EntityId entity_;
  std::vector<Seen>& seen_;
};

struct FoldEventsTarget {
  fuzzing::DeliveryNode node;
  std::vector<Seen> seen;
  FoldEventsTarget() {
    auto registry = std::make_shared<FoldRegistry>();
    for (uint16_t k : {1, 3, 4}) registry->register_handler(std::make_shared<RecordingFold>(k, node.peer_entity, seen));
    node.refs.fold_registry = registry;
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static FoldEventsTarget* t = new FoldEventsTarget();
  fuzzing::FuzzInput in(data, size);
  const fuzzing::DeliveryPacket p = fuzzing::read_delivery_packet(in);
  t->seen.clear();
  deliver_fold_records(p.events, p.sender, t->node.refs);

  std::vector<Seen> expected;
  if (p.sender == fuzzing::kDeliveryPeer) {
    for (const wire::SharedBytes& e : p.events) {
      const auto k = decode_fold_kind(e.span());
      if (k && (*k == 1 || *k == 3 || *k == 4)) expected.push_back(Seen{e.data(), e.size()});
    }
  }
  if (t->seen.size() != expected.size()) __builtin_trap();
  for (size_t i = 0; i < expected.size(); ++i) {
    if (t->seen[i].data != expected[i].data || t->seen[i].size != expected[i].size) __builtin_trap();
  }
  return 0;
}
