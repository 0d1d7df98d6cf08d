#pragma once
// Loopback addresses and a UDP receiver for the transport and router tests.

#include "tests/support/udp_socket.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace qel::adapter::test {

using qel::test::loopback_v4;
using qel::test::loopback_v6;
using qel::test::IpFamily;
using qel::test::loopback;
using qel::test::FamilyName;
using Receiver = qel::test::UdpTestSocket;

inline wire::SharedBytes bytes_of(std::vector<uint8_t> v) { return wire::SharedBytes::copy_of(v); }

// The destination a message handed to a stand-in for sendmmsg names; its length must be exactly
// that of its family.
inline wire::SocketAddr name_of(const msghdr& h) {
  const auto* sa = static_cast<const sockaddr*>(h.msg_name);
  EXPECT_EQ(h.msg_namelen, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  const auto to = wire::SocketAddr::from_sockaddr(sa, h.msg_namelen);
  if (!to) ADD_FAILURE() << "a message without a destination";
  return to.value_or(wire::SocketAddr{});
}

}  // namespace qel::adapter::test
