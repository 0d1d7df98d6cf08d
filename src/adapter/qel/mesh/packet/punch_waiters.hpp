#pragma once
// Waiters for a hole-punch packet: the party that expects node N to punch from an address
// registers the address with N's id and a one-shot sender. The receive path hands a 14-byte "PH"
// packet ("PH", the sender's node id u64 little-endian, a u32 little-endian) to the waiter of its
// source when the node ids match, removing the waiter under its shard's write lock, so one packet
// satisfies one waiter; a packet with another node id leaves the waiter in place.
//
// Thread-safe.

#include "src/runtime/oneshot.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstdint>
#include <span>
#include <utility>

namespace qel::mesh {

struct PunchReply {
  uint64_t node_id = 0;
  uint32_t value = 0;
  friend bool operator==(const PunchReply&, const PunchReply&) = default;
};

struct PunchWaiter {
  uint64_t expected_node = 0;
  runtime::oneshot::Sender<PunchReply> reply;
};

class PunchWaiterTable {
 public:
  // Registers (or replaces) the waiter for `from`.
  void wait_for(const wire::PeerAddr& from, uint64_t expected_node, runtime::oneshot::Sender<PunchReply> reply);
  // A "PH" packet from `from`: true when it satisfied a waiter (whose receiver may have gone).
  bool deliver(const wire::PeerAddr& from, std::span<const uint8_t> packet);
  // Removes the waiter for `from`, whoever registered it; its receiver sees the channel closed.
  void remove(const wire::PeerAddr& from);
  size_t size() const { return map_.size(); }

 private:
  wire::ShardedMap<wire::PeerAddr, PunchWaiter> map_;
};

}  // namespace qel::mesh
