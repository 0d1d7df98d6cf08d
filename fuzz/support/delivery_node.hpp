#pragma once
// A node's tables and the delivery handles over them for the fuzz targets of the storage, pluggable, fold and
// blob-fetch receive branches, and the script those targets read.
//
// Script: a sender byte (0: the peer, which has an entity bound; 1: node id 0; 2 or more: a node
// id read from the input, u64), then events as pieces (fuzz_input.hpp), at most 64 of them.

#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::fuzzing {

inline constexpr uint64_t kDeliverySelf = 0x5E1F;
inline constexpr uint64_t kDeliveryPeer = 0x2001;
inline constexpr size_t kDeliveryMaxEvents = 64;

struct DeliveryNode {
  ManualClock clock;
  std::shared_ptr<mesh::NodeTables> tables;
  mesh::DeliveryRefs refs;
  identity::EntityId peer_entity{std::array<uint8_t, 32>{0x42}};

  explicit DeliveryNode(mesh::MeshNodeConfig config) {
    tables = mesh::NodeTables::create(std::move(config), kDeliverySelf, clock).value();
    tables->identity.bindings->bind_first(kDeliveryPeer, peer_entity);
    refs = mesh::DeliveryRefs::of(*tables);
  }
  DeliveryNode() : DeliveryNode(mesh::console_config(std::array<uint8_t, 32>{7})) {}
};

// One packet's worth of events from one sender, as the script gives it.
struct DeliveryPacket {
  uint64_t sender = 0;
  std::vector<wire::SharedBytes> events;
};

inline DeliveryPacket read_delivery_packet(FuzzInput& in) {
  DeliveryPacket p;
  const uint8_t pick = in.u8();
  p.sender = pick == 0 ? kDeliveryPeer : pick == 1 ? 0 : in.le<uint64_t>();
  while (!in.empty() && p.events.size() < kDeliveryMaxEvents) p.events.push_back(wire::SharedBytes::copy_of(in.piece()));
  return p;
}

// Writes a script `read_delivery_packet` reads back: from the peer, with `events`.
inline std::vector<uint8_t> delivery_script(const std::vector<std::vector<uint8_t>>& events) {
  FuzzInputWriter w;
  w.u8(0);
  for (const auto& e : events) w.piece(e);
  return w.bytes();
}

}  // namespace qel::fuzzing
