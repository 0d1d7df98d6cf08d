/*
 * Holds at most one pending hole-punch waiter per address, each with the node id it expects and a
 * one-shot sender. A punch packet whose node id matches takes the waiter out inside the write
 * callback. The reply is sent only after that callback returns, and a removed or replaced waiter's
 * sender is dropped.
 */
#include "src/adapter/qel/mesh/packet/punch_waiters.hpp"

#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "wire/src/codec/fixed.hpp"

#include <optional>

namespace qel::mesh {

void PunchWaiterTable::wait_for(const wire::PeerAddr& from, uint64_t expected_node,
                                runtime::oneshot::Sender<PunchReply> reply) {
  map_.with_write(from, [&](auto& m, const auto& k) {
    // The old waiter is erased first so that the new one always takes the slot.
    m.erase(k);
    m.emplace(k, PunchWaiter{expected_node, std::move(reply)});
  });
}

void PunchWaiterTable::remove(const wire::PeerAddr& from) {
  std::optional<PunchWaiter> taken;  // closed outside the shard lock
  map_.with_write(from, [&](auto& m, const auto& k) {
    auto it = m.find(k);
    if (it == m.end()) return;
    taken.emplace(std::move(it->second));
    m.erase(it);
  });
}

bool PunchWaiterTable::deliver(const wire::PeerAddr& from, std::span<const uint8_t> packet) {
  // A wrong length or an empty table returns at once, without reading fields or locking any shard.
  if (packet.size() != kPunchPacketLen || map_.size() == 0) return false;
  // Decoded before locking: bytes 2 to 9 hold the node id and bytes 10 to 13 hold the value.
  const PunchReply reply{PunchPacketLayout::node_id.load(packet.data()), PunchPacketLayout::value.load(packet.data())};
  std::optional<PunchWaiter> taken;
  map_.with_write(from, [&](auto& m, const auto& k) {
    auto it = m.find(k);
    // A mismatching node id leaves the waiter untouched, so the expected node can still satisfy it
    // later.
    if (it == m.end() || it->second.expected_node != reply.node_id) return;
    taken.emplace(std::move(it->second));
    m.erase(it);
  });
  if (!taken) return false;
  (void)std::move(taken->reply).send(reply);  // a receiver gone away is no error
  return true;
}

}  // namespace qel::mesh
