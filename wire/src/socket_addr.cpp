/*
 * Converts socket addresses between text, the kernel's sockaddr structures and a fixed 27-byte
 * key, and hashes that key with XXH3 for std::hash. Parsing splits off the port at the last colon
 * and hands the host to inet_pton, and formatting goes back through inet_ntop. Text never carries
 * flow information, so a parsed IPv6 address always has flowinfo 0.
 */
#include "wire/src/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <xxhash.h>

#include <charconv>
#include <cstring>

namespace qel::wire {
namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  // Accepting digits only excludes signs and spaces before from_chars runs; the 10-character cap
  // is the length of the largest uint32 value.
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // An out-of-range value fails here: "65536" parsed as uint16_t gives result_out_of_range and so
  // nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Writes the low `n` bytes, lowest first; port 9000 (0x2328) becomes 0x28, 0x23.
void put_le(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SocketAddr SocketAddr::v4(V4Bytes ip, uint16_t port) {
  SocketAddr a;
  a.family_ = Family::V4;
  // The other 12 bytes of ip_ stay zero from its initialiser, which defaulted equality and
  // key_bytes depend on.
  std::memcpy(a.ip_.data(), ip.data(), ip.size());
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(const V6Bytes& ip, uint16_t port, uint32_t flowinfo, uint32_t scope_id) {
  SocketAddr a;
  a.family_ = Family::V6;
  a.ip_ = ip;
  a.port_ = port;
  a.flowinfo_ = flowinfo;
  a.scope_id_ = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon is taken because IPv6 hosts contain colons: in "[2001:db8::1]:9000" only the
  // final one separates the port.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);

  // Only a bracketed host is treated as IPv6, so an unbracketed "::1:80" reaches the IPv4 path and
  // fails there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    uint32_t scope = 0;
    // For "[fe80::1%2]", the scope is 2 and inet_pton sees "fe80::1".
    if (const size_t pct = inner.find('%'); pct != std::string_view::npos) {
      const auto parsed = parse_decimal<uint32_t>(inner.substr(pct + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inner = inner.substr(0, pct);
    }
    // Overlong text is rejected before copying; the copy gives inet_pton the NUL-terminated string
    // it needs.
    if (inner.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string z(inner);
    V6Bytes ip{};
    if (inet_pton(AF_INET6, z.c_str(), ip.data()) != 1) return std::nullopt;
    return v6(ip, *port, 0, scope);
  }

  if (host.size() >= INET_ADDRSTRLEN) return std::nullopt;
  const std::string z(host);
  V4Bytes ip{};
  if (inet_pton(AF_INET, z.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  // Each family is read only when `len` covers its whole structure; copying into a local avoids
  // reading through a pointer that may not be aligned for it.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    V4Bytes ip;
    std::memcpy(ip.data(), &in.sin_addr, ip.size());
    return v4(ip, ntohs(in.sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    V6Bytes ip;
    std::memcpy(ip.data(), &in6.sin6_addr, ip.size());
    return v6(ip, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing the storage leaves padding and the unused tail defined for the kernel.
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  std::memcpy(&in6.sin6_addr, ip_.data(), 16);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::text() const {
  // INET6_ADDRSTRLEN also fits the longest IPv4 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port_);
  }
  inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf);
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", buf, scope_id_, port_);
  return fmt::format("[{}]:{}", buf, port_);
}

std::array<uint8_t, SocketAddr::kKeyBytes> SocketAddr::key_bytes() const noexcept {
  std::array<uint8_t, kKeyBytes> out{};
  // The family byte keeps an IPv4 address distinct from an IPv6 one whose 16 bytes happen to
  // match.
  out[0] = static_cast<uint8_t>(family_);
  std::memcpy(&out[1], ip_.data(), ip_.size());
  put_le(&out[17], port_, 2);
  put_le(&out[19], flowinfo_, 4);
  put_le(&out[23], scope_id_, 4);
  return out;
}

}  // namespace qel::wire

// XXH3 is called without a seed, so the hash is the same in every process for a given address.
size_t std::hash<qel::wire::SocketAddr>::operator()(const qel::wire::SocketAddr& a) const noexcept {
  const auto key = a.key_bytes();
  return static_cast<size_t>(XXH3_64bits(key.data(), key.size()));
}
