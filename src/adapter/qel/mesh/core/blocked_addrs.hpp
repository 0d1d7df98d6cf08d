#pragma once
// The node's blocked addresses: it neither accepts datagrams from nor sends to them. Every
// received datagram is looked up here first, so an empty set answers without hashing or locking.
// Thread-safe.

#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstdint>

namespace qel::mesh {

class BlockedAddrSet {
 public:
  bool contains(const wire::PeerAddr& a) const { return map_.size() != 0 && map_.get(a).has_value(); }
  void insert(const wire::PeerAddr& a) {
    map_.update(a, [](uint8_t*, std::optional<uint8_t>& add) {
      add = 1;
      return 0;
    });
  }
  void remove(const wire::PeerAddr& a) {
    map_.with_write(a, [](auto& m, const auto& k) { m.erase(k); });
  }
  size_t size() const { return map_.size(); }

 private:
  wire::ShardedMap<wire::PeerAddr, uint8_t> map_;
};

}  // namespace qel::mesh
