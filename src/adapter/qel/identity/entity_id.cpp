/*
 * Copies the 32 key bytes into an EntityId and renders the first 8 of them as hex for the short
 * and debug text.
 */
#include "src/adapter/qel/identity/entity_id.hpp"

#include "wire/src/hex.hpp"

#include <algorithm>

namespace qel::identity {

EntityId::EntityId(std::span<const uint8_t, kEntityIdLen> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

std::string EntityId::short_hex() const { return wire::hex_encode(std::span(bytes_).first<8>()) + "..."; }

std::string EntityId::debug() const { return "EntityId(" + short_hex() + ")"; }

}  // namespace qel::identity
