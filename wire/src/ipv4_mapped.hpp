#pragma once
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d): the form in which a dual-stack IPv6 socket names
// an IPv4 peer, and sends to it as IPv4.

#include <algorithm>
#include <cstdint>
#include <span>

namespace qel::wire {

// Whether the 16 bytes of an IPv6 address are an IPv4-mapped one; the IPv4 address is then its
// last 4 bytes.
inline bool is_ipv4_mapped(std::span<const uint8_t, 16> ip) noexcept {
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) && ip[10] == 0xFF && ip[11] == 0xFF;
}

}  // namespace qel::wire
