#pragma once
// One link of a daemon's event chain: 32 bytes on the wire, four little-endian u64 in this order.
//
//   0   origin_hash   the daemon's origin hash
//   8   horizon       64-bit set filter of the origins the chain has observed
//   16  sequence      sequence number of the event the link closes
//   24  parent        hash chaining the link to its predecessor
//
// Daemon snapshots and migration messages carry links in this form. Plain value.

#include "wire/src/codec/fixed.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::lifecycle {

inline constexpr std::size_t kCausalLinkLen = 32;

namespace causal_link_field {
inline constexpr wire::FixedInt<uint64_t> origin_hash{0};
inline constexpr wire::FixedInt<uint64_t> horizon{origin_hash.end()};
inline constexpr wire::FixedInt<uint64_t> sequence{horizon.end()};
inline constexpr wire::FixedInt<uint64_t> parent{sequence.end()};
static_assert(parent.end() == kCausalLinkLen);
}  // namespace causal_link_field

struct CausalLink {
  uint64_t origin_hash = 0;
  uint64_t horizon = 0;
  uint64_t sequence = 0;
  uint64_t parent = 0;

  // Reads or writes the 32 bytes at `at`; the caller has checked that they are there.
  static CausalLink load(const uint8_t* at);
  void store(uint8_t* at) const;

  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

}  // namespace qel::lifecycle
