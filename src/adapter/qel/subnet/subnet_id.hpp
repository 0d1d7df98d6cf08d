#pragma once
// Subnet ids: a tree of at most four levels packed into 32 bits.
//
// Level 1 is the most significant byte, level 4 the least significant. A level byte of 0 is an
// unset level; the id 0 is the root of the tree, "global". Zero bytes above the last non-zero byte
// still count as levels: the bytes 10, 0, 30, 0 name a depth-3 id shown as "10.0.30".
//
// A plain value; every operation is pure and thread-safe.

#include "wire/src/error_text.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace qel::subnet {

class SubnetId {
 public:
  constexpr SubnetId() = default;
  constexpr explicit SubnetId(uint32_t value) : value_(value) {}
  // The four level bytes, level 1 first.
  static constexpr SubnetId from_levels(uint8_t l1, uint8_t l2 = 0, uint8_t l3 = 0, uint8_t l4 = 0) {
    return SubnetId((uint32_t{l1} << 24) | (uint32_t{l2} << 16) | (uint32_t{l3} << 8) | uint32_t{l4});
  }
  static constexpr SubnetId global() { return SubnetId(0); }

  constexpr uint32_t value() const { return value_; }
  constexpr bool is_global() const { return value_ == 0; }
  // Level byte 1 to 4.
  constexpr uint8_t level(unsigned n) const { return static_cast<uint8_t>(value_ >> (8 * (4 - n))); }

  // 0 for global, else the position of the lowest non-zero level byte (1 to 4).
  constexpr unsigned depth() const {
    if (value_ == 0) return 0;
    if ((value_ & 0x000000FFu) != 0) return 4;
    if ((value_ & 0x0000FF00u) != 0) return 3;
    if ((value_ & 0x00FF0000u) != 0) return 2;
    return 1;
  }

  // The id with its lowest non-zero level cleared; global for a depth-1 id. The parent of global
  // is global (walks stop there).
  constexpr SubnetId parent() const {
    switch (depth()) {
      case 4: return SubnetId(value_ & 0xFFFFFF00u);
      case 3: return SubnetId(value_ & 0xFFFF0000u);
      case 2: return SubnetId(value_ & 0xFF000000u);
      default: return SubnetId(0);
    }
  }

  // The mask of the levels this id names (0 for global).
  constexpr uint32_t scope_mask() const {
    switch (depth()) {
      case 4: return 0xFFFFFFFFu;
      case 3: return 0xFFFFFF00u;
      case 2: return 0xFFFF0000u;
      case 1: return 0xFF000000u;
      default: return 0;
    }
  }

  // True when this id lies within `scope`: scope is global, or this id agrees with it on every
  // level it names. Every id lies within itself and within each of its ancestors.
  constexpr bool within(SubnetId scope) const { return ((value_ ^ scope.value_) & scope.scope_mask()) == 0; }

  // "global" for 0, else the levels down to the depth as unpadded decimals joined by ".".
  std::string text() const;

  friend constexpr bool operator==(SubnetId, SubnetId) = default;
  friend constexpr auto operator<=>(SubnetId, SubnetId) = default;

 private:
  uint32_t value_ = 0;
};

// The ancestor walk of an id: the id itself, its parent, ... ending with global inclusive. At most
// five ids; `count` of them are valid, nearest first.
struct AncestorWalk {
  std::array<SubnetId, 5> ids{};
  std::size_t count = 0;

  const SubnetId* begin() const { return ids.data(); }
  const SubnetId* end() const { return ids.data() + count; }
};

constexpr AncestorWalk ancestors(SubnetId id) {
  AncestorWalk walk;
  for (;;) {
    walk.ids[walk.count++] = id;
    if (id.is_global()) break;
    id = id.parent();
  }
  return walk;
}

}  // namespace qel::subnet

template <>
struct std::hash<qel::subnet::SubnetId> {
  std::size_t operator()(qel::subnet::SubnetId id) const noexcept { return std::hash<uint32_t>{}(id.value()); }
};
