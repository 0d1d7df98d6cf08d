#pragma once
// An IPv4 or IPv6 socket address as a plain value.
//
// IPv4: 4 address bytes and a port. IPv6: 16 address bytes, a port, the flow information and the
// scope id. Equality compares the family and every field. Text form: "192.0.2.1:9000",
// "[2001:db8::1]:9000", and "[fe80::1%2]:9000" when the scope id is not 0 (the flow information is
// not shown). Conversion to and from the kernel's socket address structures is exact, ports and
// flow information in network byte order there.

#include "wire/src/error_text.hpp"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::wire {

class SocketAddr {
 public:
  enum class Family : uint8_t { V4 = 4, V6 = 6 };
  using V4Bytes = std::array<uint8_t, 4>;
  using V6Bytes = std::array<uint8_t, 16>;

  // Bytes of `key_bytes()`: family, 16 address bytes (IPv4 padded with zeros), port, flow
  // information and scope id, integers little-endian.
  static constexpr size_t kKeyBytes = 27;

  // 0.0.0.0:0
  SocketAddr() = default;

  static SocketAddr v4(V4Bytes ip, uint16_t port);
  static SocketAddr v6(const V6Bytes& ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0);

  // "a.b.c.d:port", "[ipv6]:port" or "[ipv6%scope]:port" with a decimal scope id; nothing for any
  // other text.
  static std::optional<SocketAddr> parse(std::string_view text);

  // Nothing when the family is neither AF_INET nor AF_INET6 or `len` is too short for it.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, socklen_t len);
  // Fills `out` and returns the length of the structure written.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::V4; }
  bool is_v6() const noexcept { return family_ == Family::V6; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> ip() const noexcept { return {ip_.data(), is_v4() ? size_t{4} : size_t{16}}; }
  uint16_t port() const noexcept { return port_; }
  uint32_t flowinfo() const noexcept { return flowinfo_; }  // 0 for IPv4
  uint32_t scope_id() const noexcept { return scope_id_; }  // 0 for IPv4

  std::string text() const;

  // A canonical byte form, equal exactly when the addresses are equal; for keyed hashing.
  std::array<uint8_t, kKeyBytes> key_bytes() const noexcept;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  Family family_ = Family::V4;
  V6Bytes ip_{};
  uint16_t port_ = 0;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
};

}  // namespace qel::wire

// Unkeyed: fine for tables the process fills itself. Tables keyed by addresses from the network
// hash `key_bytes()` with a keyed hash instead.
template <>
struct std::hash<qel::wire::SocketAddr> {
  size_t operator()(const qel::wire::SocketAddr& a) const noexcept;
};
