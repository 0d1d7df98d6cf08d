#pragma once
// A raw UDP socket on a loopback address for tests: sends crafted datagrams to a node and reads
// what nodes send to it. Blocking reads with a real-time limit (waiting on other threads, never
// for a timer: those follow the manual clock).

#include "src/adapter/qel/linux.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"
#include "wire/src/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::test {

inline wire::SocketAddr loopback_v4(uint16_t port = 0) { return wire::SocketAddr::v4({127, 0, 0, 1}, port); }
inline wire::SocketAddr loopback_v6(uint16_t port = 0) {
  wire::SocketAddr::V6Bytes ip{};
  ip[15] = 1;
  return wire::SocketAddr::v6(ip, port);
}

// The address families a test runs over (the parameter of a parameterised test): the loopback
// address of each, and `FamilyName` to name each instance "IPv4" or "IPv6".
enum class IpFamily { V4, V6 };
inline wire::SocketAddr loopback(IpFamily family, uint16_t port = 0) {
  return family == IpFamily::V4 ? loopback_v4(port) : loopback_v6(port);
}
struct FamilyName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return info.param == IpFamily::V4 ? "IPv4" : "IPv6";
  }
};

struct UdpDatagram {
  std::vector<uint8_t> bytes;
  wire::SocketAddr from;
};

class UdpTestSocket {
 public:
  // Binds to `addr` (port 0: any); `ok()` is false when the address is unavailable.
  explicit UdpTestSocket(const wire::SocketAddr& addr = loopback_v4());

  bool ok() const { return fd_.valid(); }
  const wire::SocketAddr& addr() const { return addr_; }

  // Sends one datagram; false when the kernel refused it.
  bool send_to(std::span<const uint8_t> bytes, const wire::SocketAddr& to);
  // The next datagram, or nothing after `limit` of real time.
  std::optional<UdpDatagram> recv_from(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether a datagram arrives within `limit` (a short one: used only to confirm silence after an
  // exchange that has otherwise completed).
  bool quiet_for(std::chrono::milliseconds limit) { return !recv_from(limit); }

 private:
  UniqueFd fd_;
  wire::SocketAddr addr_;
};

// Datagrams the kernel dropped on arrival at the UDP socket bound to `addr`'s port (its receive
// buffer was full): the "drops" column of /proc/net/udp (udp6 for an IPv6 address). Nothing when
// no such socket is listed. A loss no link hook sees: for the failure message of a test whose
// transfer stalled.
std::optional<uint64_t> udp_receive_drops(const wire::SocketAddr& addr);

}  // namespace qel::test
