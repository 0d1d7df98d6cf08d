#pragma once
// What the node knows of the NAT in front of it: its class, and its reflexive address (where its
// peers see it). The NAT classification writes both; until it has run the class is unknown and the
// address absent. The connect scheduler reads them to decide who dials whom.
//
// A value of shared handles: a copy shares the cells. Both cells are atomics; any thread. Whoever
// writes the class and the address together, or reads them to describe the node (its announcement
// and NAT tag), holds `update_lock` meanwhile, so the two belong together.

#include "src/runtime/swap_slot.hpp"
#include "wire/src/socket_addr.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::mesh {

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };

// The class a stored byte stands for: 4 or more counts as unknown.
constexpr NatClass nat_class_of(uint8_t stored) noexcept {
  return stored <= 3 ? static_cast<NatClass>(stored) : NatClass::Unknown;
}

struct NatTables {
  std::shared_ptr<std::atomic<uint8_t>> nat_class;  // a `NatClass` byte
  // Swapped as a whole; empty while the node knows no reflexive address of its own.
  std::shared_ptr<runtime::SwapSlot<const wire::SocketAddr>> reflex_addr;
  std::shared_ptr<std::mutex> update_lock;  // guards no data of its own

  NatClass current_class() const noexcept { return nat_class_of(nat_class->load(std::memory_order_acquire)); }

  // Class unknown, no reflexive address.
  static NatTables create() {
    return NatTables{std::make_shared<std::atomic<uint8_t>>(0),
                     std::make_shared<runtime::SwapSlot<const wire::SocketAddr>>(), std::make_shared<std::mutex>()};
  }
};

}  // namespace qel::mesh
