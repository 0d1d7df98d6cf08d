#pragma once
// `WireSocketAddr`: the 19-byte socket address of the address-exchange messages (observed-address
// replies and traversal messages).
//
//   offset  width  field
//   0       1      family: 4 (IPv4) or 6 (IPv6)
//   1       16     IPv6: the 16 address bytes; IPv4: the 4 address bytes, then 12 zero bytes
//   17      2      port, big-endian
//
// Decoding takes an IPv4 address from bytes 1..4 and ignores bytes 5..16; an IPv6 address gets
// flow information and scope id 0. Any other family byte makes the field invalid. Pure.

#include "wire/src/codec/fixed.hpp"
#include "wire/src/codec/fixed_be.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {

namespace WireSocketAddrLayout {
inline constexpr wire::FixedInt<uint8_t> family{0};
inline constexpr wire::FixedBytes<16> ip{family.end()};
inline constexpr wire::FixedBeInt<uint16_t> port{ip.end()};
inline constexpr size_t kLen = port.end();
static_assert(kLen == 19);
}  // namespace WireSocketAddrLayout

inline constexpr size_t kWireSocketAddrLen = WireSocketAddrLayout::kLen;

// Writes the 19 bytes of `addr` at `out`.
void store_wire_socket_addr(uint8_t* out, const wire::SocketAddr& addr);
// Appends the 19 bytes of `addr`.
void encode_socket_address(std::vector<uint8_t>& out, const wire::SocketAddr& addr);
// The 19 bytes of `addr` as shared bytes (the observed-address reply).
wire::SharedBytes encode_observed_address(const wire::SocketAddr& addr);
// The address in the first 19 bytes of `field` (which must hold at least 19), or nothing for an
// unknown family byte.
std::optional<wire::SocketAddr> load_wire_socket_addr(const uint8_t* field);

// Whether `a` and `b` have the same family and IP (ports are not compared).
bool same_host(const wire::SocketAddr& a, const wire::SocketAddr& b) noexcept;

}  // namespace qel::mesh
