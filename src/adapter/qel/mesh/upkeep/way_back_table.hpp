#pragma once
// A node's way back into the mesh: the nodes it was told to dial (with the address and Noise
// static key it was given) and the peers it lost (the address it reached each at and its key, as
// known when the peer's entries left the node's tables). The connect scheduler redials these
// while they are cut off (no session, a session not heard since its install, or held dead for
// twice the dead mark), so a node cut off past the teardown, or whose peers all tore it down,
// finds its way back on its own, and the mesh rebuilds itself from the announcements the new
// sessions carry.
//
// Every entry has a Noise key to dial with: a loss noted without one, for a node the lost part
// holds no key of, is not kept (a dial could not complete, and the entry would only push out one
// that can). Which peers are noted lost at all is the peer-down hook's rule: only vouched ones.
//
// Bounded: at most `kToldCapacity` told entries and `kLostCapacity` lost ones (one per node id in
// each part); a new node in a full part evicts that part's entry noted longest ago. A lost entry
// leaves when its node is found again (`found`: heard on its session); a told entry stays, so a
// node that is cut off again later starts from its seeds again. Redial pace (the scheduler's):
// each entry one attempt, one dial, at most once per reconnect backoff (3 to 4 s after the first
// failure, doubling to 48 to 64 s; two heartbeat intervals after a redial that reached the node),
// and at most `kDialsPerTick` new way-back dials per scheduler tick (1 s), so no more than 8
// handshakes a second.
//
// Thread-safe: one mutex, held for one change or one copy.

#include "wire/src/peer_addr.hpp"
#include "wire/src/mutex.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qel::mesh {

using NoiseKey = std::array<uint8_t, 32>;

struct WayBackEntry {
  uint64_t node_id = 0;
  wire::PeerAddr addr;
  std::optional<NoiseKey> key;  // always held by the entries the table gives out
  bool told = false;            // from the told part (else lost)
};

class WayBackTable {
 public:
  static constexpr std::size_t kToldCapacity = 64;
  static constexpr std::size_t kLostCapacity = 256;
  static constexpr std::size_t kDialsPerTick = 8;

  explicit WayBackTable(std::size_t told_capacity = kToldCapacity, std::size_t lost_capacity = kLostCapacity);

  // The node was told to dial `node` at `addr` with `key` (the last telling stands).
  void note_told(uint64_t node, const wire::PeerAddr& addr, const NoiseKey& key);
  // The node lost `node`, last reached at `addr` (the last loss stands; a key already known for it
  // stays when none is given). Without a key, and with none known, nothing is noted: returns
  // whether the loss was.
  bool note_lost(uint64_t node, const wire::PeerAddr& addr, const std::optional<NoiseKey>& key);
  // `node` is reached again: its lost entry goes.
  void found(uint64_t node);

  // Where to dial `node`: its lost entry (the newer knowledge), else its told one.
  std::optional<WayBackEntry> get(uint64_t node) const;
  // One entry per node, as `get` gives it, lost entries first, each part oldest first.
  std::vector<WayBackEntry> entries() const;
  std::size_t told_size() const;
  std::size_t lost_size() const;

 private:
  struct Part {
    std::size_t capacity = 0;
    std::unordered_map<uint64_t, std::pair<WayBackEntry, uint64_t>> entries;  // node -> entry, order
    std::map<uint64_t, uint64_t> order;                                       // order -> node
    void put(WayBackEntry e, uint64_t seq);
    void erase(uint64_t node);
  };

  mutable wire::Mutex mu_;
  Part told_ QEL_GUARDED_BY(mu_);
  Part lost_ QEL_GUARDED_BY(mu_);
  uint64_t next_ QEL_GUARDED_BY(mu_) = 0;
};

}  // namespace qel::mesh
