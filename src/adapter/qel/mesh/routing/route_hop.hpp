#pragma once
// Route-hop mode: a node that holds a local transit grant forwards only route-hop frames ("HR"),
// which are authenticated hop by hop with the route-hop keys of the sessions they travel on, and
// refuses plain routed datagrams. Before it forwards a frame it checks that the previous and the
// next hop hold current admission records of its grant's authority and that the path between
// their subnets crosses only subnets its grant allows transit through (`transit_check`).
//
// `RouteHopState` is the node's part of it: the settings (one value swapped as a whole; readers
// keep their snapshot), the peers' admission records, the authority generations, the current
// epoch and the counters. Until something installs a grant the node is not in route-hop mode.
// Thread-safe.

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/datagram_sink.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/route.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qel::mesh {

using AuthorityKey = std::array<uint8_t, 32>;

inline constexpr uint8_t kTransitGatedRight = 0x04;     // transit through a gated subnet
inline constexpr uint8_t kTransitAncestorRight = 0x02;  // transit below a common ancestor

struct TransitGrant {
  AuthorityKey authority{};
  uint64_t generation = 0;
  uint64_t expiry_secs = 0;  // wall-clock seconds since the Unix epoch
  uint32_t epoch = 0;
  std::vector<std::pair<subnet::SubnetId, uint8_t>> rights;  // sorted by subnet id

  // The rights byte for `s`, or nothing when the list does not name it.
  std::optional<uint8_t> rights_for(subnet::SubnetId s) const;
};

struct GatedSubnetList {
  AuthorityKey authority{};
  uint32_t epoch = 0;
  std::vector<subnet::SubnetId> gated;  // sorted

  bool contains(subnet::SubnetId s) const;
};

struct RouteHopSettings {
  std::optional<TransitGrant> grant;  // present: route-hop mode
  std::optional<GatedSubnetList> gated;
};

struct PeerAdmissionRecord {
  static constexpr uint8_t kAdmitted = 0x01;

  AuthorityKey authority{};
  uint64_t generation = 0;
  uint64_t expiry_secs = 0;
  subnet::SubnetId subnet;
  uint32_t epoch = 0;
  uint8_t flags = 0;

  bool admitted() const noexcept { return (flags & kAdmitted) != 0; }
};

// (peer node id, session id) -> the peer's admission record, written by subnet admission.
using PeerAdmissionKey = std::array<uint8_t, 16>;
PeerAdmissionKey peer_admission_key(uint64_t node_id, uint64_t session_id) noexcept;
using PeerAdmissionTable = wire::ShardedMap<PeerAdmissionKey, PeerAdmissionRecord>;

struct RouteHopCounters {
  std::atomic<uint64_t> forwarded{0};
  std::array<std::atomic<uint64_t>, 4> refused{};  // by transit-check reason
};

class RouteHopState {
 public:
  std::shared_ptr<const RouteHopSettings> settings() const { return settings_.load(std::memory_order_acquire); }
  void install(std::shared_ptr<const RouteHopSettings> s) { settings_.store(std::move(s), std::memory_order_release); }
  bool route_hop_mode() const {
    const auto s = settings();
    return s && s->grant.has_value();
  }

  PeerAdmissionTable& admissions() noexcept { return admissions_; }
  const PeerAdmissionTable& admissions() const noexcept { return admissions_; }
  // The authority's current generation; 0 for an authority never set.
  uint64_t authority_generation(const AuthorityKey& authority) const {
    return generations_.get(authority).value_or(0);
  }
  void set_authority_generation(const AuthorityKey& authority, uint64_t generation);
  uint32_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  void set_epoch(uint32_t e) noexcept { epoch_.store(e, std::memory_order_release); }

  RouteHopCounters& counters() noexcept { return counters_; }
  const RouteHopCounters& counters() const noexcept { return counters_; }

 private:
  std::atomic<std::shared_ptr<const RouteHopSettings>> settings_;
  PeerAdmissionTable admissions_;
  wire::ShardedMap<AuthorityKey, uint64_t> generations_;
  std::atomic<uint32_t> epoch_{0};
  RouteHopCounters counters_;
};

// Reasons 0 (stale or foreign authority, epoch, generation or expiry), 1 (a hop not admitted),
// 2 (a gated subnet without transit rights), 3 (no ancestor transit right), or Forward.
enum class TransitVerdict : uint8_t { Stale = 0, NotAdmitted = 1, GatedRefused = 2, NoAncestorRight = 3, Forward = 4 };

TransitVerdict transit_check(const TransitGrant& grant, const PeerAdmissionRecord& previous,
                             const PeerAdmissionRecord& next, const GatedSubnetList& gated, uint32_t epoch,
                             uint64_t generation, uint64_t now_secs);

// The common subnet of two subnets: `s` cut to the top levels both share, compared over at most
// the smaller depth (global when the top levels differ or either is global).
subnet::SubnetId common_subnet(subnet::SubnetId s, subnet::SubnetId t);

// What forwarding a route-hop frame touches.
struct RouteHopRefs {
  RouteHopState& state;
  const SessionTable& sessions;
  const wire::ShardedMap<uint64_t, uint64_t>& session_ids;  // session id -> node id
  const AddressBook& book;
  const BlockedAddrSet& blocked;
  DatagramSink& sink;
  const Clock& clock;
};

// Handles a received "HR" frame: verifies it on the session its key id names, finds the next hop
// (the destination's routed address-book candidate through a session peer), checks transit and
// forwards it re-tagged on the next hop's session with TTL - 1 and hop count + 1. Every refusal
// drops the frame silently; transit refusals are counted by reason. Returns whether it was sent.
bool handle_route_hop_frame(const RouteHopRefs& refs, std::span<const uint8_t> frame);

// Frames `payload` with `header` for the session to the next hop (its next route-hop sequence,
// tagged with its route-hop send key) in a per-thread buffer and sends it to `to`; counts it as
// forwarded when sent. A payload over 8140 bytes is not sent. Returns whether it was sent.
bool send_route_hop_frame(RouteHopState& state, wire::PeerSession& next, const wire::RouteHeader& header,
                          std::span<const uint8_t> payload, DatagramSink& sink, const wire::PeerAddr& to);

}  // namespace qel::mesh
