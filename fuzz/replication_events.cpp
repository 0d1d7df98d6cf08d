// Event-log replication events (subprotocol 0x0E00) from peers and strangers: the handler sees
// only messages whose layout it may read — a known sender, a type of 32 to 37, the subprotocol
// word, the length each type needs, a request class of 0, 1 or 2, a heartbeat role below 4, a
// response part's slice inside the event and its total — with
// the channel id taken from the event itself, at most one message per event and in event order.
//
// Input: the delivery script (fuzz/support/delivery_node.hpp).
#include "fuzz/support/delivery_node.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

struct CheckingReplication final : ReplicationHandler {
  void handle(const ReplicationChannelId& channel, const ReplicationMessage& m) override {
    const auto b = m.event.span();
    if (b.size() < 52 || b[0] != 0x00 || b[1] != 0x0E || b[2] != static_cast<uint8_t>(m.type)) __builtin_trap();
    if (!std::equal(channel.begin(), channel.end(), b.begin() + 3)) __builtin_trap();
    switch (m.type) {
      case ReplicationType::SyncRequest:
        if (b.size() < 55 || m.request_class > 2) __builtin_trap();
        if (m.request_class != 0 && (b.size() < 56 || b[55] != m.request_class)) __builtin_trap();
        break;
      case ReplicationType::CheckedRequest:
        if (b.size() < 72 || m.request_class > 2) __builtin_trap();
        if (m.request_class != 0 && b[55] != m.request_class) __builtin_trap();
        break;
      case ReplicationType::ResponsePart:
        if (!check_response_part(b)) __builtin_trap();
        break;
      case ReplicationType::SyncResponse:
        if (!check_sync_response(b)) __builtin_trap();
        break;
      case ReplicationType::Heartbeat:
        if (b[43] >= 4) __builtin_trap();
        break;
      case ReplicationType::SyncRefusal:
        if (!check_sync_refusal(b)) __builtin_trap();
        break;
      default:
        __builtin_trap();
    }
    seen.push_back(m.event.data());
    senders.push_back(m.sender);
  }
  std::vector<const uint8_t*> seen;
  std::vector<uint64_t> senders;
};

struct ReplicationTarget {
  fuzzing::DeliveryNode node;
  std::shared_ptr<CheckingReplication> handler = std::make_shared<CheckingReplication>();
  ReplicationTarget() { node.tables->delivery.replication->install(handler); }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static ReplicationTarget* t = new ReplicationTarget();
  fuzzing::FuzzInput in(data, size);
  const fuzzing::DeliveryPacket p = fuzzing::read_delivery_packet(in);
  t->handler->seen.clear();
  t->handler->senders.clear();
  deliver_replication(p.events, p.sender, t->node.refs);

  if (p.sender == 0 && !t->handler->seen.empty()) __builtin_trap();
  // Each message is a slice of its own event, in event order.
  size_t next = 0;
  for (const uint8_t* at : t->handler->seen) {
    while (next < p.events.size() && p.events[next].data() != at) ++next;
    if (next == p.events.size()) __builtin_trap();
    ++next;
  }
  for (uint64_t s : t->handler->senders) {
    if (s != p.sender) __builtin_trap();
  }
  return 0;
}
