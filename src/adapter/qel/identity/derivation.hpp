#pragma once
// The compact handles derived from an entity's public key, and the keyed hash under them.
//
//   node_id     = first 8 bytes, little-endian, of keyed BLAKE2s-256(key = node-id label, entity id)
//   origin_hash = first 8 bytes, little-endian, of keyed BLAKE2s-256(key = origin label, entity id)
//
// Pure functions, thread-safe. Code that receives a key together with a claimed id recomputes the
// id with these and compares.

#include "src/adapter/qel/identity/entity_id.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qel::identity {

// Keyed BLAKE2s-256 of exactly 32 input bytes under a key of 1 to 32 bytes (any other key length is
// a broken invariant); the full digest.
std::array<uint8_t, 32> keyed_blake2s(std::span<const uint8_t, 32> input, std::span<const uint8_t> key);

uint64_t derive_node_id(std::span<const uint8_t, kEntityIdLen> entity_id);
uint64_t derive_origin_hash(std::span<const uint8_t, kEntityIdLen> entity_id);
inline uint64_t derive_node_id(const EntityId& id) { return derive_node_id(id.bytes()); }
inline uint64_t derive_origin_hash(const EntityId& id) { return derive_origin_hash(id.bytes()); }

}  // namespace qel::identity
