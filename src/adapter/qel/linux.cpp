#include "src/adapter/qel/linux.hpp"

#include "wire/src/bug.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qel::adapter {

IoError IoError::os(int err) {
  return IoError{Kind::Os, err, fmt::format("{} (os error {})", std::generic_category().message(err), err)};
}
IoError IoError::broken_pipe(std::string message) { return IoError{Kind::BrokenPipe, EPIPE, std::move(message)}; }
IoError IoError::unsupported(std::string message) {
  return IoError{Kind::Unsupported, EOPNOTSUPP, std::move(message)};
}

Result<UniqueFd, IoError> open_udp_socket(const wire::SocketAddr& bind_addr, UdpBuffers buffers) {
  const int family = bind_addr.is_v4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return Err{IoError::os(errno)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffers.recv_bytes, sizeof(int)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffers.send_bytes, sizeof(int)) != 0) {
    return Err{IoError::os(errno)};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Err{IoError::os(errno)};
  sockaddr_storage ss{};
  const socklen_t len = bind_addr.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return Err{IoError::os(errno)};
  return fd;
}

Result<wire::SocketAddr, IoError> local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Err{IoError::os(errno)};
  auto addr = wire::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!addr) return Err{IoError::unsupported("socket bound to an address that is neither IPv4 nor IPv6")};
  return *addr;
}

Result<size_t, IoError> send_datagram(int fd, std::span<const uint8_t> bytes, const wire::SocketAddr& to) {
  sockaddr_storage ss{};
  const socklen_t len = to.to_sockaddr(ss);
  for (;;) {
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err{IoError::os(errno)};
  }
}

Result<Received, IoError> recv_datagram(int fd, std::span<uint8_t> buffer) {
  sockaddr_storage ss{};
  for (;;) {
    socklen_t len = sizeof(ss);
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      auto from = wire::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
      if (!from) return Err{IoError::unsupported("datagram from an address that is neither IPv4 nor IPv6")};
      return Received{static_cast<size_t>(n), *from};
    }
    if (errno != EINTR) return Err{IoError::os(errno)};
  }
}

SendBatchFn system_send_batch() {
  return [](int fd, mmsghdr* msgs, unsigned count) { return ::sendmmsg(fd, msgs, count, 0); };
}

BatchIo::BatchIo(int fd, bool with_recv_buffers) : fd_(fd) {
  if (with_recv_buffers) {
    recv_.resize(kBatch);
    for (auto& b : recv_) b.reserve(kRecvBufferBytes);
  }
}

BatchOutcome BatchIo::send_ipv4(std::span<const wire::SharedBytes* const> packets, const wire::SocketAddr& to,
                                const SendBatchFn& send) {
  if (!to.is_v4()) bug("BatchIo::send_ipv4 given the IPv6 address {}", to.text());
  BatchOutcome out;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(to.port());
  std::memcpy(&sin.sin_addr, to.ip().data(), 4);

  for (size_t base = 0; base < packets.size(); base += kBatch) {
    const size_t chunk = std::min(kBatch, packets.size() - base);
    for (size_t i = 0; i < chunk; ++i) {
      const wire::SharedBytes& p = *packets[base + i];
      iov_[i].iov_base = const_cast<uint8_t*>(p.data());  // sendmmsg only reads it
      iov_[i].iov_len = p.size();
      addrs_[i] = sin;
      msghdr& h = headers_[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &addrs_[i];
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = &iov_[i];
      h.msg_iovlen = 1;
      headers_[i].msg_len = 0;
    }
    size_t done = 0;
    while (done < chunk) {
      ++out.calls;
      const int r = send(fd_, headers_.data() + done, static_cast<unsigned>(chunk - done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        out.last_error = r < 0 ? errno : 0;
        break;
      }
      done += std::min(static_cast<size_t>(r), chunk - done);
    }
    out.sent += done;
    out.failed += chunk - done;
  }
  return out;
}

}  // namespace qel::adapter
