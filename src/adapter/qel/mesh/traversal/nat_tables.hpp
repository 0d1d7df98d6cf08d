#pragma once
// What the node knows of the NAT in front of it: its class, and its reflexive address (where its
// peers see it). The NAT classification writes both; until it has run the class is unknown and the
// address absent, unless the node was given a static reflexive address: then the class is open,
// the address that one, and `static_addr` set for the node's life (no classification ever runs).
// The connect scheduler reads them to decide who dials whom.
//
// The probes of a classification: at most one pending probe per peer (`probes`, by node id; a new
// probe to the same peer replaces the older one, whose waiter then fails), each with a request id
// from `probe_counter`; `classifying` is held by the one classification cycle that may run.
//
// A value of shared handles: a copy shares the cells. Both cells are atomics; any thread. Whoever
// writes the class and the address together, or reads them to describe the node (its announcement
// and NAT tag), holds `update_lock` meanwhile, so the two belong together.

#include "src/adapter/qel/mesh/core/nat_class.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/socket_addr.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::mesh {

// A probe waiting for its peer's reply: the address the reply reports goes through `reply`.
struct PendingProbe {
  uint64_t request_id = 0;
  runtime::oneshot::Sender<wire::SocketAddr> reply;
};
using PendingProbeMap = wire::ShardedMap<uint64_t, PendingProbe>;  // peer node id -> its probe

struct NatTables {
  std::shared_ptr<std::atomic<uint8_t>> nat_class;  // a `NatClass` byte
  // Swapped as a whole; empty while the node knows no reflexive address of its own.
  std::shared_ptr<runtime::SwapSlot<const wire::SocketAddr>> reflex_addr;
  std::shared_ptr<std::mutex> update_lock;  // guards no data of its own
  std::shared_ptr<const std::atomic<bool>> static_addr;  // fixed at construction
  std::shared_ptr<std::atomic<bool>> classifying;
  std::shared_ptr<PendingProbeMap> probes;
  std::shared_ptr<std::atomic<uint64_t>> probe_counter;

  NatClass current_class() const noexcept { return nat_class_of(nat_class->load(std::memory_order_acquire)); }
  bool has_static_addr() const noexcept { return static_addr->load(std::memory_order_acquire); }
  std::optional<wire::SocketAddr> reflexive() const {
    auto held = reflex_addr->load();
    return held ? std::optional<wire::SocketAddr>(*held) : std::nullopt;
  }

  // Class unknown and no reflexive address; with `static_reflex`, class open at that address.
  static NatTables create(const std::optional<wire::SocketAddr>& static_reflex = std::nullopt) {
    NatTables t{std::make_shared<std::atomic<uint8_t>>(static_reflex ? 1 : 0),
                std::make_shared<runtime::SwapSlot<const wire::SocketAddr>>(),
                std::make_shared<std::mutex>(),
                std::make_shared<const std::atomic<bool>>(static_reflex.has_value()),
                std::make_shared<std::atomic<bool>>(false),
                std::make_shared<PendingProbeMap>(),
                std::make_shared<std::atomic<uint64_t>>(0)};
    if (static_reflex) t.reflex_addr->store(std::make_shared<const wire::SocketAddr>(*static_reflex));
    return t;
  }
};

}  // namespace qel::mesh
