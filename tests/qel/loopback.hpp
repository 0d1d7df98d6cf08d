#pragma once
// A UDP receiver on a loopback address for the transport and router tests.

#include "src/adapter/qel/linux.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::adapter::test {

inline wire::SocketAddr loopback_v4(uint16_t port = 0) { return wire::SocketAddr::v4({127, 0, 0, 1}, port); }
inline wire::SocketAddr loopback_v6(uint16_t port = 0) {
  wire::SocketAddr::V6Bytes ip{};
  ip[15] = 1;
  return wire::SocketAddr::v6(ip, port);
}

inline wire::SharedBytes bytes_of(std::vector<uint8_t> v) { return wire::SharedBytes::copy_of(v); }

class Receiver {
 public:
  // Binds to `addr` (port 0: any); `ok()` is false when the address is unavailable.
  explicit Receiver(const wire::SocketAddr& addr) {
    auto fd = open_udp_socket(addr);
    if (!fd) return;
    fd_ = std::move(*fd);
    addr_ = *local_addr(fd_.get());
  }
  bool ok() const { return fd_.valid(); }
  const wire::SocketAddr& addr() const { return addr_; }

  // The next datagram, or nothing after `limit` of real time.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  UniqueFd fd_;
  wire::SocketAddr addr_;
};

}  // namespace qel::adapter::test
