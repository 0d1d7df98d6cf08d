#pragma once
// An entity's identity: its 32-byte Ed25519 public key in the standard compressed encoding.
// Compared, hashed and stored as raw bytes. A plain value; thread-safe to read.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace qel::identity {

inline constexpr std::size_t kEntityIdLen = 32;

class EntityId {
 public:
  EntityId() : bytes_{} {}
  explicit EntityId(const std::array<uint8_t, kEntityIdLen>& bytes) : bytes_(bytes) {}
  explicit EntityId(std::span<const uint8_t, kEntityIdLen> bytes);

  const std::array<uint8_t, kEntityIdLen>& bytes() const { return bytes_; }

  // The first 8 bytes as 16 lowercase hex digits, then "...".
  std::string short_hex() const;
  // "EntityId(<short hex>)".
  std::string debug() const;

  friend bool operator==(const EntityId&, const EntityId&) = default;
  friend auto operator<=>(const EntityId&, const EntityId&) = default;

 private:
  std::array<uint8_t, kEntityIdLen> bytes_;
};

}  // namespace qel::identity
