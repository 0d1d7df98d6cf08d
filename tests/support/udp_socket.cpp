/*
 * Implements the test socket over the adapter's UDP helpers. The constructor opens and binds a
 * descriptor, then records the address the kernel actually bound. Reads wait in poll for the
 * real-time limit, then take one datagram into a 65536-byte buffer trimmed to its length. Drop
 * counts come from the kernel's proc UDP table.
 */
#include "tests/support/udp_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::test {

UdpTestSocket::UdpTestSocket(const wire::SocketAddr& addr) {
  auto fd = adapter::open_udp_socket(addr);
  // On failure fd_ stays empty and addr_ keeps its default, so ok() reports false.
  if (!fd) return;
  fd_ = std::move(*fd);
  // Reading the address back turns a port-0 request into the port the kernel chose.
  addr_ = *adapter::local_addr(fd_.get());
}

bool UdpTestSocket::send_to(std::span<const uint8_t> bytes, const wire::SocketAddr& to) {
  return adapter::send_datagram(fd_.get(), bytes, to).ok();
}

std::optional<UdpDatagram> UdpTestSocket::recv_from(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  // Both a timeout (0) and a poll error (negative) give nothing.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(65536);
  auto r = adapter::recv_datagram(fd_.get(), buf);
  if (!r) return std::nullopt;
  buf.resize(r->len);
  return UdpDatagram{std::move(buf), r->from};
}

std::optional<std::vector<uint8_t>> UdpTestSocket::recv(std::chrono::milliseconds limit) {
  auto d = recv_from(limit);
  if (!d) return std::nullopt;
  return std::move(d->bytes);
}

std::optional<uint64_t> udp_receive_drops(const wire::SocketAddr& addr) {
  // The table lists local addresses as hex address:port, so port 5000 is matched as the suffix
  // ":1388".
  std::ifstream table(addr.is_v6() ? "/proc/net/udp6" : "/proc/net/udp");
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", addr.port());
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (!local.ends_with(port)) continue;
    std::string last;
    // The drops count is the last whitespace-separated column, so only the final field is kept.
    for (std::string f; fields >> f;) last = f;
    return std::strtoull(last.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace qel::test
