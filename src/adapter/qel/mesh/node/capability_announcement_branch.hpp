#pragma once
// The dispatcher's 0x0C00 branch: received capability announcements, one JSON announcement per
// event, each handled by itself (a refused event ends there, silently; nothing is ever answered):
//   0. a byte-for-byte copy of one accepted before (its keyed digest remembered with its seen
//      entry, seen_announcements.hpp) is a duplicate: dropped before it is even parsed;
//   1. it must parse; call its hop count H (0: direct from its origin N) and its node id N;
//   2. a direct copy must come from N itself; 3. N must not be this node;
//   4. a copy whose (N, version, direct) was seen is a duplicate: dropped before any signature or
//      hash work; but for one the index refused for room or has pushed out since (its seen entry
//      marked not indexed), which is checked (5, 6) and indexed again (12, 13) and nothing else;
//   5. an unsigned copy is dropped while `require_signed_announcements` is set; a signature must
//      verify strictly; 6. N must be the node id its entity key derives;
//   7. a signed direct copy binds the sender to its entity key (a sender bound to another key
//      drops it), 8. and with subnet assignment rules gives the sender its subnet;
//   9. (N, version, direct) is marked seen, with the digest of the copy's bytes; only copies that
//      got this far are, so a forged copy never suppresses the genuine one;
//  10. a relayed copy teaches the address book a route to N through the sender at rank H + 2;
//  11. below hop count 15, the copy with H + 1 (saturating) is stored in the newest-signed table
//      when signed and newer than what it holds, and re-flooded, signed or not;
//  12. what is indexed loses the reserved metadata and, from anyone but this node, the "heat:"
//      tags that do not belong (announcement_ingest.hpp); the stored and re-flooded copy keeps
//      them; 13. it is indexed, as a copy the sender brought, with its owner binding when the
//      certificate holds, and the ownership floors are checked; a copy the index refuses for room
//      has its seen entry marked not indexed, a copy taken again has it marked indexed (unless the
//      index has pushed the entry out again by the time it is marked); 14. with sensing enabled,
//      for a first copy or one the index took, the node's capability generation is raised and the
//      relayed sensing interests are re-planned (`evaluate_sensing`, paced by
//      `SensingReplanPacer`, since a re-plan puts every relayed name to the evaluation gate);
//      15. N's hint leaves the hint table.
//
// Re-flooding (`forward_announcement_task`, one task per copy): to every connected peer but the
// sender, the peer at N's best address and blocked addresses, one peer at a time, each send awaited
// (credit charged, given back on failure; failures are not reported).
//
// The replay to a new peer (`sync_announcements_to_peer`): twice, 250 ms after the start and 2 s
// after the first pass, every stored announcement still within its lifetime but the peer's own,
// one per packet, each awaited; nothing in a pass where the peer has no session, and nothing to a
// blocked address (a node never sends to one).
//
// The handler runs on the receive task and never waits; its sends run on spawned tasks. Safe from
// any thread.

#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/node/announce_receive_tables.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/org/installed_store_slot.hpp"
#include "src/adapter/qel/mesh/node/latest_signed_announcements.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>

namespace qel::mesh {

class MeshNode;
struct NodeTables;

inline constexpr uint8_t kAnnouncementHopLimit = 15;
inline constexpr Nanos kReplayFirstPass = std::chrono::milliseconds(250);
inline constexpr Nanos kReplaySecondPass = std::chrono::seconds(2);

// Where announcements leave: shared handles of the tables the send path reads and the socket, so
// that a spawned task keeps them.
struct AnnouncementSendPath {
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<AddressIndex> address_index;
  std::shared_ptr<AddressBook> book;
  std::shared_ptr<BlockedAddrSet> blocked;
  uint64_t self = 0;
  std::shared_ptr<adapter::Transport> transport;

  SendRefs refs() const noexcept { return SendRefs{*sessions, *address_index, *book, *blocked, self}; }
  static AnnouncementSendPath of(const NodeTables& tables, std::shared_ptr<adapter::Transport> transport);
};

// Indexes `a` (already stripped and filtered) as a copy from `sender`: its owner binding when the
// certificate holds under the installed store's floors, the entry applied, then the ownership
// floors checked. False when the index refused the entry for room (nothing else was done).
bool ingest_announcement(behavior::CapabilityIndex& index, const InstalledStoreSlot& store,
                         const behavior::CapabilityAnnouncement& a, bool signed_announcement, uint64_t sender,
                         const Clock& clock);

inline constexpr Nanos kSensingReplanWindow = std::chrono::milliseconds(100);

// Paces the re-planning of the relayed sensing interests that accepted announcements ask for,
// since a re-plan looks at every relayed name: the first announcement after a quiet window
// re-plans at once; those that follow within `kSensingReplanWindow` of that re-plan are covered
// by one more, at the end of the window (a task of the calling thread's runtime; without one, at
// once). So a stream of announcements costs one re-plan per window, whatever their number.
// Thread-safe.
class SensingReplanPacer : public std::enable_shared_from_this<SensingReplanPacer> {
 public:
  // `replan` is called with the instant `clock` reads, which must outlive the pacer.
  SensingReplanPacer(std::function<void(MonoTime)> replan, const Clock& clock)
      : replan_(std::move(replan)), clock_(&clock) {}

  void trigger(MonoTime now);
  // The re-plans made so far.
  uint64_t replans() const { return replans_.load(std::memory_order_relaxed); }

 private:
  static asio::awaitable<void> deferred(std::shared_ptr<SensingReplanPacer> self, Nanos delay);
  void replan(MonoTime now);

  std::function<void(MonoTime)> replan_;
  const Clock* clock_;
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::min()};  // nanoseconds of the last re-plan
  std::atomic<bool> pending_{false};                                 // one waits for the window's end
  std::atomic<uint64_t> replans_{0};
};

// What the branch reads and writes of the node: shared handles of its tables and its options.
struct AnnouncementReceiver {
  uint64_t self = 0;
  bool require_signed = true;
  bool sensing_enabled = false;
  AnnounceReceiveTables announcements;
  behavior::CapabilityTables capabilities;
  AddressTables addresses;
  SessionTables sessions;
  UpkeepTables upkeep;
  OrgRoutingTables org_routing;
  identity::IdentityTables identity;
  subnet::SubnetTables subnets;
  std::shared_ptr<InstalledStoreSlot> revocation_store;
  // Re-plans the relayed sensing interests at the given instant; may be empty.
  std::function<void(MonoTime)> evaluate_sensing;

  static AnnouncementReceiver of(const NodeTables& tables);
};

// Handles the events of one 0x0C00 packet from `sender` (see above).
void handle_capability_announcements(const AnnouncementReceiver& node, const AnnouncementSendPath& path,
                                     uint64_t sender, std::span<const wire::SharedBytes> events, const Clock& clock);

// Takes `peer`'s stored signed announcement in again, as a direct copy from the peer, for a peer
// heard again after it was declared dead (whose entries left then): the steps above but the
// re-flooding and the storing, so a copy held already (its seen entry still counts) or one past
// its lifetime changes nothing.
void retake_stored_announcement(const AnnouncementReceiver& node, uint64_t peer, const Clock& clock);

asio::awaitable<void> forward_announcement_task(std::string json, uint64_t origin, uint64_t sender,
                                                AnnouncementSendPath path);
void spawn_announcement_forward(std::string json, uint64_t origin, uint64_t sender, const AnnouncementSendPath& path);

// One replay pass: the stored announcements fresh at `now` but `peer`'s own, each sent to `peer`.
asio::awaitable<void> replay_announcements(const AnnouncementSendPath& path, const LatestSignedAnnouncements& table,
                                           uint64_t peer, WallTime now);
// Both passes, reading the calling runtime's clock and timers. The node is held only while a pass
// sends (a node released meanwhile ends the replay), so a waiting replay keeps neither the node
// nor its socket.
asio::awaitable<void> sync_announcements_to_peer(std::weak_ptr<MeshNode> node, uint64_t peer);

std::shared_ptr<InboundHandler> capability_announcement_handler(const NodeTables& tables,
                                                                std::function<void(MonoTime)> evaluate_sensing = {});

}  // namespace qel::mesh
