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

// How a peer is reached. Direct: at the peer's own address. Relayed: through `addr`, which is not
// the peer's own (a relay's tunnel, or the node that forwarded the peer's handshake). In both
// forms `mapped_node` is the previous holder of the address: the node the address index mapped
// `addr` to at install time, when that was another node. The session's address is `addr`.
struct SessionRoute {
  enum class Kind : uint8_t { Direct = 0, Relayed = 1 };
  Kind kind = Kind::Direct;
  std::optional<uint64_t> mapped_node;
  wire::PeerAddr addr;

  static SessionRoute direct(const wire::PeerAddr& a, std::optional<uint64_t> mapped = std::nullopt) {
    return SessionRoute{Kind::Direct, mapped, a};
  }
  static SessionRoute relayed(const wire::PeerAddr& a, std::optional<uint64_t> mapped = std::nullopt) {
    return SessionRoute{Kind::Relayed, mapped, a};
  }
  bool is_relayed() const noexcept { return kind == Kind::Relayed; }

  friend bool operator==(const SessionRoute&, const SessionRoute&) = default;
};

// One peer's entry: how it is reached, its current session, its node id, the Noise static key
// the handshake reported for it (32 zero bytes for a session this node accepted as responder:
// the initiator has no static key in the pattern), and, for a session accepted as responder, the
// initiator's ephemeral key (the first 32 bytes of its first message), by which a repeated first
// message is recognised.
struct SessionTableEntry {
  SessionRoute route;
  std::shared_ptr<wire::PeerSession> session;  // never null in the table
  uint64_t node_id = 0;
  std::array<uint8_t, 32> remote_static{};
  uint8_t mark = 0;  // cleared by installation; the packet path owns its meaning
  std::optional<std::array<uint8_t, 32>> initiator_ephemeral;

  // Whether the handshake gave no static key for the peer (this node was the responder).
  bool remote_static_unknown() const noexcept {
    for (uint8_t b : remote_static) {
      if (b != 0) return false;
    }
    return true;
  }
};

using SessionTable = wire::ShardedMap<uint64_t, SessionTableEntry>;

// One session of a peer, by its id: what is removed only while it is still the peer's current one.
struct SessionRef {
  uint64_t peer = 0;
  uint64_t session_id = 0;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// The address of `node`'s session, or none when it has no session. One shard read lock.
inline std::optional<wire::PeerAddr> session_addr_of(const SessionTable& sessions, uint64_t node) {
  std::optional<wire::PeerAddr> out;
  sessions.with_read(node, [&](const SessionTableEntry& e) { out = e.route.addr; });
  return out;
}

}  // namespace qel::mesh
