#pragma once
// The node's session table: peer node id -> the peer's current session. Session installation
// creates and replaces entries; the packet path, the peer hooks and the entity index read them.
// A lookup copies the entry under its shard's read lock (the session itself is shared).

#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace qel::mesh {

// How a peer is reached. Direct: the peer's address, and the node the address index mapped that
// address to when it was another node. Relayed: the relay address through which the peer is
// reached. The session's address is `addr` in both forms.
struct SessionRoute {
  enum class Kind : uint8_t { Direct = 0, Relayed = 1 };
  Kind kind = Kind::Direct;
  std::optional<uint64_t> mapped_node;  // direct form only
  wire::PeerAddr addr;

  static SessionRoute direct(const wire::PeerAddr& a, std::optional<uint64_t> mapped = std::nullopt) {
    return SessionRoute{Kind::Direct, mapped, a};
  }
  static SessionRoute relayed(const wire::PeerAddr& a) { return SessionRoute{Kind::Relayed, std::nullopt, a}; }
  bool is_relayed() const noexcept { return kind == Kind::Relayed; }

  friend bool operator==(const SessionRoute&, const SessionRoute&) = default;
};

struct SessionTableEntry {
  SessionRoute route;
  std::shared_ptr<wire::PeerSession> session;  // never null in the table
  uint64_t node_id = 0;
  std::array<uint8_t, 32> remote_static{};
  uint8_t mark = 0;  // cleared by installation; the packet path owns its meaning
};

using SessionTable = wire::ShardedMap<uint64_t, SessionTableEntry>;

}  // namespace qel::mesh
