/*
 * Renders a peer address as text and packs it into a fixed-size key for hashing. std::hash runs
 * that key through XXH3, so addresses with equal keys hash equally.
 */
#include "wire/src/peer_addr.hpp"

#include <xxhash.h>

#include <cstring>

namespace qel::wire {

std::string PeerAddr::text() const {
  if (relay_) return fmt::format("relay:{}#{}", addr_.text(), relay_id_);
  return addr_.text();
}

std::array<uint8_t, PeerAddr::kKeyBytes> PeerAddr::key_bytes() const noexcept {
  std::array<uint8_t, kKeyBytes> out{};
  out[0] = relay_ ? 1 : 0;
  const auto addr = addr_.key_bytes();
  std::memcpy(&out[1], addr.data(), addr.size());
  // The relay id goes low byte first: 0x01020304 is stored as 04 03 02 01.
  for (size_t i = 0; i < 4; ++i) out[1 + addr.size() + i] = static_cast<uint8_t>(relay_id_ >> (8 * i));
  return out;
}

}  // namespace qel::wire

size_t std::hash<qel::wire::PeerAddr>::operator()(const qel::wire::PeerAddr& a) const noexcept {
  const auto key = a.key_bytes();
  return static_cast<size_t>(XXH3_64bits(key.data(), key.size()));
}
