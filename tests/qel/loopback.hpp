#pragma once
// Loopback addresses and a UDP receiver for the transport and router tests.

#include "tests/support/udp_socket.hpp"
#include "wire/src/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::adapter::test {

using qel::test::loopback_v4;
using qel::test::loopback_v6;
using Receiver = qel::test::UdpTestSocket;

inline wire::SharedBytes bytes_of(std::vector<uint8_t> v) { return wire::SharedBytes::copy_of(v); }

// The address families a test runs over (as the parameter of a parameterised test): the loopback
// address of each, and the test name's suffix.
enum class IpFamily { V4, V6 };
inline wire::SocketAddr loopback(IpFamily family, uint16_t port = 0) {
  return family == IpFamily::V4 ? loopback_v4(port) : loopback_v6(port);
}
inline std::string family_name(const ::testing::TestParamInfo<IpFamily>& info) {
  return info.param == IpFamily::V4 ? "IPv4" : "IPv6";
}

}  // namespace qel::adapter::test
