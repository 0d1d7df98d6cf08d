#pragma once
// Per announcing node, the newest signed capability announcement this node has passed on, in the
// form it passed it on (hop count already raised). A node that completes a handshake with this one
// is sent every entry still within its lifetime.
//
// An entry is replaced only by a signed announcement of a higher version. It leaves when its
// lifetime has passed (its age by the wall clock — now minus its timestamp, in whole seconds, 0
// when the timestamp lies ahead — has reached its ttl), at the node's periodic sweep, or when the
// table is full: it holds at most `capacity` nodes (`kLatestSignedCapacity` by default) and a new
// node's entry then evicts the one stored longest ago. The cap bounds what announcements from
// ever new keys can make the node hold, and what it replays to every new peer: 4,096 entries of
// at most one datagram's JSON each (about 32 MiB at worst). The capability index it stands beside
// has no count limit of its own (its entries leave by their ttl), so the cap is set against memory.
//
// Each entry keeps its JSON text, written once when it is stored, so that a replay hands out the
// texts as they are.
//
// Thread-safe: one mutex, held for a lookup, an insert or replacement and an eviction, or while
// entries are copied out (by shared reference); never while JSON is written.

#include "src/adapter/qel/behavior/capability.hpp"
#include "wire/src/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::mesh {

inline constexpr std::size_t kLatestSignedCapacity = 4'096;

// Whether `a` is still within its lifetime at wall time `now`.
bool announcement_fresh(const behavior::CapabilityAnnouncement& a, WallTime now) noexcept;

class LatestSignedAnnouncements {
 public:
  explicit LatestSignedAnnouncements(std::size_t capacity = kLatestSignedCapacity);

  // Stores `a` under its node id when the slot is vacant or holds a lower version (a vacant slot
  // in a full table first evicts the entry stored longest ago). Whether it was stored. `json` is
  // `a.to_json()` when the caller has it already.
  bool offer(const behavior::CapabilityAnnouncement& a, std::optional<std::string> json = std::nullopt);
  std::shared_ptr<const behavior::CapabilityAnnouncement> get(uint64_t node_id) const;
  // The JSON of every entry fresh at `now`, but `leave_out`'s.
  std::vector<std::shared_ptr<const std::string>> fresh_json(uint64_t leave_out, WallTime now) const;
  // Removes the entries whose lifetime has passed at `now`; how many.
  std::size_t remove_expired(WallTime now);
  std::size_t size() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Slot {
    std::shared_ptr<const behavior::CapabilityAnnouncement> announcement;
    std::shared_ptr<const std::string> json;  // its JSON text
    uint64_t stored = 0;                      // the store sequence number
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Slot> slots_;  // guarded by mutex_
  std::map<uint64_t, uint64_t> order_;        // store sequence -> node id; guarded by mutex_
  uint64_t next_ = 0;                         // guarded by mutex_
};

}  // namespace qel::mesh
