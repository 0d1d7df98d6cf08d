/*
 * Wraps Linux UDP sockets: `IoError` construction, socket setup, single-datagram send and receive
 * that retry EINTR, and batched I/O through injectable `sendmmsg`/`recvmmsg` functions.
 * `ReceiveBatchIo::receive` points each header at that slot's address, iovec and control buffer.
 * `received(i)` then decodes the same members, so it only makes sense after a `receive` on the
 * same object. `BatchIo::fill` groups equal-size packets into UDP_SEGMENT messages and records how
 * many packets each message carries. `send` uses those counts to report packets sent, failed, and
 * whether segmentation was refused.
 */
#include "src/adapter/qel/linux.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/ipv4_mapped.hpp"

#include <fcntl.h>
#include <netinet/udp.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qel::adapter {

IoError IoError::os(int err) {
  // The text is the generic errno description plus the number, for example "Connection refused (os
  // error 111)".
  return IoError{Kind::Os, err, fmt::format("{} (os error {})", std::generic_category().message(err), err)};
}
IoError IoError::broken_pipe(std::string message) { return IoError{Kind::BrokenPipe, EPIPE, std::move(message)}; }
IoError IoError::unsupported(std::string message) {
  return IoError{Kind::Unsupported, EOPNOTSUPP, std::move(message)};
}

Result<UniqueFd, IoError> open_udp_socket(const wire::SocketAddr& bind_addr, UdpBuffers buffers) {
  // The socket family follows the bind address.
  const int family = bind_addr.is_v4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return Err{IoError::os(errno)};
  // Buffer sizes are set before bind; either failure closes the socket when `fd` goes out of
  // scope.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffers.recv_bytes, sizeof(int)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffers.send_bytes, sizeof(int)) != 0) {
    return Err{IoError::os(errno)};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The socket is made non-blocking.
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
    // A non-negative count is returned as is.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err{IoError::os(errno)};
  }
}

Result<Received, IoError> recv_datagram(int fd, std::span<uint8_t> buffer) {
  sockaddr_storage ss{};
  for (;;) {
    // `len` is reset on each try because `recvfrom` overwrites it.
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

RecvBatchFn system_recv_batch() {
  // MSG_DONTWAIT with no timeout returns at once, failing with an errno when nothing is queued.
  return [](int fd, mmsghdr* msgs, unsigned count) { return ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr); };
}

Result<size_t, IoError> ReceiveBatchIo::receive(int fd, std::span<const std::span<uint8_t>> slots,
                                                const RecvBatchFn& recv) {
  // At most kBatch slots are used; any beyond that are ignored.
  const size_t n = std::min(slots.size(), kBatch);
  for (size_t i = 0; i < n; ++i) {
    iov_[i].iov_base = slots[i].data();
    iov_[i].iov_len = slots[i].size();
    msghdr& h = headers_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    // Zeroing lets `received` find no control messages where the kernel wrote none.
    controls_[i].bytes.fill(0);
    h.msg_control = controls_[i].bytes.data();
    h.msg_controllen = controls_[i].bytes.size();
    headers_[i].msg_len = 0;
  }
  for (;;) {
    const int r = recv(fd, headers_.data(), static_cast<unsigned>(n));
    // The count is clamped to the number of headers offered.
    if (r >= 0) return static_cast<size_t>(std::min<size_t>(static_cast<size_t>(r), n));
    if (errno != EINTR) return Err{IoError::os(errno)};
  }
}

Result<Received, IoError> ReceiveBatchIo::received(size_t i) const {
  // Only the array bound is checked; entries past the count from `receive` hold stale data.
  if (i >= kBatch) bug("ReceiveBatchIo::received({}) beyond the batch", i);
  const mmsghdr& m = headers_[i];
  auto from = wire::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from_[i]), m.msg_hdr.msg_namelen);
  if (!from) return Err{IoError::unsupported("datagram from an address that is neither IPv4 nor IPv6")};
  Received out{std::min<size_t>(m.msg_len, iov_[i].iov_len), *from, 0};
  msghdr h = m.msg_hdr;  // the macros take a non-const header
  // Clamping `msg_controllen` keeps CMSG_NXTHDR within the slot's control buffer.
  if (h.msg_controllen > controls_[i].bytes.size()) h.msg_controllen = controls_[i].bytes.size();
  for (cmsghdr* c = h.msg_control != nullptr ? CMSG_FIRSTHDR(&h) : nullptr; c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      if (at.tv_sec > 0 && at.tv_nsec >= 0) {
        // For example, 2 s and 5 ns give 2000000005. A zero or negative timestamp leaves
        // `arrived_ns` unchanged.
        out.arrived_ns = static_cast<uint64_t>(at.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(at.tv_nsec);
      }
      continue;
    }
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
    // With GRO, this is the size of each coalesced datagram inside the buffer; a non-positive
    // value is ignored.
    if (segment > 0) out.segment = static_cast<size_t>(segment);
  }
  return out;
}

size_t max_segmented_bytes(const wire::SocketAddr& to) noexcept {
  if (to.is_v4()) return kMaxSegmentedBytesIpv4;
  // An IPv4-mapped IPv6 destination travels as IPv4, so it gets the IPv4 limit.
  return wire::is_ipv4_mapped(to.ip().first<16>()) ? kMaxSegmentedBytesIpv4 : kMaxSegmentedBytesIpv6;
}

bool enable_receive_offload(int fd) {
  const int on = 1;
  // Returns false when the kernel rejects the option.
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool enable_receive_timestamps(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

BatchIo::BatchIo(int fd, bool with_recv_buffers) : fd_(fd) {
  if (with_recv_buffers) {
    recv_.resize(kBatch);
    // Only capacity is reserved; each buffer still has size zero.
    for (auto& b : recv_) b.reserve(kRecvBufferBytes);
  }
}

size_t BatchIo::fill(std::span<const wire::SharedBytes* const> packets, size_t max_bytes, Segmentation segmentation) {
  const size_t n = std::min(kBatch, packets.size());
  size_t messages = 0;
  // Example with sizes 1200, 1200, 1200, 800, 1200 and room for four segments: the first message
  // carries four packets segmented at 1200 (the 800 ends the run), and the last 1200 goes alone,
  // so two messages are built.
  for (size_t i = 0; i < n;) {
    // A run: packets of the first one's size, the last of them perhaps shorter, within the limits.
    size_t run = 1;
    const size_t size = packets[i]->size();
    size_t bytes = size;
    // Zero-size packets are never grouped.
    if (segmentation == Segmentation::On && size > 0) {
      // A larger packet is not taken into the run, so it starts the next one.
      while (i + run < n && run < kMaxSegments && packets[i + run]->size() <= size &&
             bytes + packets[i + run]->size() <= max_bytes) {
        bytes += packets[i + run]->size();
        ++run;
        if (packets[i + run - 1]->size() < size) break;  // a shorter one ends the run
      }
    }
    for (size_t k = 0; k < run; ++k) {
      const wire::SharedBytes& p = *packets[i + k];
      iov_[i + k].iov_base = const_cast<uint8_t*>(p.data());  // sendmmsg only reads it
      iov_[i + k].iov_len = p.size();
    }
    msghdr& h = headers_[messages].msg_hdr;
    h = msghdr{};
    h.msg_name = &to_;  // sendmmsg only reads it
    h.msg_namelen = to_len_;
    h.msg_iov = &iov_[i];
    h.msg_iovlen = run;
    // A single packet gets no control message, because the header was reset to empty above.
    if (run > 1) {
      SegmentControl& c = controls_[messages];
      c.bytes.fill(0);
      h.msg_control = c.bytes.data();
      h.msg_controllen = c.bytes.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    }
    headers_[messages].msg_len = 0;
    // `send` needs this count to turn accepted messages back into packets.
    packets_in_[messages] = static_cast<uint8_t>(run);
    ++messages;
    i += run;
  }
  return messages;
}

BatchOutcome BatchIo::send(std::span<const wire::SharedBytes* const> packets, const wire::SocketAddr& to,
                           const SendBatchFn& send_fn, Segmentation segmentation) {
  BatchOutcome out;
  // The destination is encoded once per call and shared by every header.
  to_len_ = to.to_sockaddr(to_);
  const size_t max_bytes = max_segmented_bytes(to);

  for (size_t base = 0; base < packets.size(); base += kBatch) {
    const size_t chunk = std::min(kBatch, packets.size() - base);
    const size_t messages = fill(packets.subspan(base, chunk), max_bytes, segmentation);
    size_t done = 0;       // messages
    size_t done_packets = 0;
    while (done < messages) {
      ++out.calls;
      const int r = send_fn(fd_, headers_.data() + done, static_cast<unsigned>(messages - done));
      // An interrupted call is retried, and it still counts in `calls`.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // A return of zero is treated as failure with `last_error` 0.
        out.last_error = r < 0 ? errno : 0;
        const int e = out.last_error;
        // Only a failure on a multi-packet message at the head of the queue counts as refused
        // segmentation. Packets already sent are counted, but the rest are not counted as failed.
        if (packets_in_[done] > 1 && (e == EINVAL || e == EMSGSIZE || e == EIO || e == EOPNOTSUPP || e == ENOPROTOOPT)) {
          out.segmentation_refused = true;
          out.sent += done_packets;
          return out;  // the caller sends the rest plainly
        }
        // Any other failure abandons the rest of this chunk, and those packets count as failed
        // below.
        break;
      }
      for (size_t m = done; m < done + std::min(static_cast<size_t>(r), messages - done); ++m) done_packets += packets_in_[m];
      // `done` advances by the messages accepted, clamped to those offered.
      done += std::min(static_cast<size_t>(r), messages - done);
    }
    out.sent += done_packets;
    // Whatever in this chunk was not sent is counted as failed.
    out.failed += chunk - done_packets;
  }
  return out;
}

}  // namespace qel::adapter
