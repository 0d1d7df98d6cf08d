#pragma once
// The class of NAT a node sits behind, as it classifies its own and as peers announce theirs.

#include <cstdint>

namespace qel::mesh {

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };

// The class a stored byte stands for: 4 or more counts as unknown.
constexpr NatClass nat_class_of(uint8_t stored) noexcept {
  return stored <= 3 ? static_cast<NatClass>(stored) : NatClass::Unknown;
}

}  // namespace qel::mesh
