// Events of the first pluggable subprotocol (0x0F00): a known sender's events reach the handler
// each once, whole, in order and without a copy; a sender of node id 0 reaches it not at all.
//
// Input: the delivery script (fuzz/support/delivery_node.hpp).
#include "fuzz/support/delivery_node.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

struct RecordingPluggable final : PluggableHandler {
  void handle(uint64_t sender, std::span<const uint8_t> event) override {
    senders.push_back(sender);
    events.push_back(event);
  }
  std::vector<uint64_t> senders;
  std::vector<std::span<const uint8_t>> events;
};

struct PluggableTarget {
  fuzzing::DeliveryNode node;
  std::shared_ptr<RecordingPluggable> handler = std::make_shared<RecordingPluggable>();
  PluggableTarget() { node.tables->delivery.pluggable->install(handler); }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static PluggableTarget* t = new PluggableTarget();
  fuzzing::FuzzInput in(data, size);
  const fuzzing::DeliveryPacket p = fuzzing::read_delivery_packet(in);
  t->handler->senders.clear();
  t->handler->events.clear();
  deliver_pluggable(p.events, p.sender, t->node.refs);

  const size_t expected = p.sender == 0 ? 0 : p.events.size();
  if (t->handler->events.size() != expected) __builtin_trap();
  for (size_t i = 0; i < expected; ++i) {
    if (t->handler->senders[i] != p.sender) __builtin_trap();
    if (t->handler->events[i].data() != p.events[i].data() || t->handler->events[i].size() != p.events[i].size()) {
      __builtin_trap();
    }
  }
  return 0;
}
