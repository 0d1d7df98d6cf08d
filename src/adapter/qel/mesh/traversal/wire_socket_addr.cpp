/*
 * Writes and reads the 19-byte wire socket address: a family byte, 16 address bytes and a
 * big-endian port. The append and observed-address encoders both go through
 * store_wire_socket_addr, load_wire_socket_addr reverses it, and same_host compares hosts ignoring
 * ports.
 */
#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qel::mesh {

namespace L = WireSocketAddrLayout;

void store_wire_socket_addr(uint8_t* out, const wire::SocketAddr& addr) {
  L::family.store(out, static_cast<uint8_t>(addr.family()));
  // Zero-initialised, so bytes past those addr.ip() yields stay zero, which gives an IPv4 address
  // its 12 trailing zero bytes.
  std::array<uint8_t, 16> ip{};
  const std::span<const uint8_t> bytes = addr.ip();
  std::copy(bytes.begin(), bytes.end(), ip.begin());
  L::ip.store(out, ip);
  L::port.store(out, addr.port());
}

void encode_socket_address(std::vector<uint8_t>& out, const wire::SocketAddr& addr) {
  const size_t at = out.size();
  out.resize(at + kWireSocketAddrLen);
  store_wire_socket_addr(out.data() + at, addr);
}

wire::SharedBytes encode_observed_address(const wire::SocketAddr& addr) {
  // allocate is not asked to zero the buffer; store writes all 19 bytes (1 + 16 + 2), so none are
  // left unset.
  wire::SharedBytes out = wire::SharedBytes::allocate(kWireSocketAddrLen);
  store_wire_socket_addr(out.mutable_span().data(), addr);
  return out;
}

std::optional<wire::SocketAddr> load_wire_socket_addr(const uint8_t* field) {
  const uint16_t port = L::port.load(field);
  const std::array<uint8_t, 16> ip = L::ip.load(field);
  switch (L::family.load(field)) {
    // Only bytes 0..3 form the IPv4 address; the other 12 are read but ignored.
    case 4: return wire::SocketAddr::v4({ip[0], ip[1], ip[2], ip[3]}, port);
    case 6: return wire::SocketAddr::v6(ip, port);
    default: return std::nullopt;
  }
}

bool same_host(const wire::SocketAddr& a, const wire::SocketAddr& b) noexcept {
  if (a.family() != b.family()) return false;
  const std::span<const uint8_t> x = a.ip();
  const std::span<const uint8_t> y = b.ip();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace qel::mesh
