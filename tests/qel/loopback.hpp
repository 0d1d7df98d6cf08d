#pragma once
// Loopback addresses and a UDP receiver for the transport and router tests.

#include "tests/support/udp_socket.hpp"
#include "wire/src/shared_bytes.hpp"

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

}  // namespace qel::adapter::test
