#pragma once
// The Linux layer under the transport and the router: UDP sockets made the way the node needs
// them, and the batched send path (sendmmsg) for stream packets.
//
// `open_udp_socket` makes a close-on-exec UDP socket of the bind address's family, sets the
// receive and send buffer sizes, switches to non-blocking mode and binds, in that order; any
// failure closes the socket and reports the step's operating-system error. Address reuse stays
// off: on Linux a UDP socket with it may be handed a port another such socket holds (even for a
// bind to port 0), so two sockets would share a port and datagrams reach the wrong one. A port in
// use fails the bind with EADDRINUSE.
//
// `BatchIo` holds the arrays one batched send fills (64 I/O vectors, 64 message headers, their
// control messages, and the destination's socket address, IPv4 or IPv6, that every header of a
// call names), allocated once and reused for every batch. The system call goes through a
// `SendBatchFn` so that tests can stand in for the kernel (a partial result, an error). A
// `BatchIo` belongs to one thread at a time.

#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"
#include "wire/src/unique_fd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qel::adapter {

// An I/O failure: the operating-system error number and its text, or one of the transport's own
// refusals (a closed relay tunnel, an unsupported destination) with their fixed texts.
struct IoError {
  enum class Kind : uint8_t { Os, BrokenPipe, Unsupported };
  Kind kind = Kind::Os;
  int os_error = 0;  // errno for Os, the matching errno value for the others
  std::string message;

  static IoError os(int err);
  static IoError broken_pipe(std::string message);
  static IoError unsupported(std::string message);

  std::string text() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

using qel::UniqueFd;

struct UdpBuffers {
  int recv_bytes = 4 * 1024 * 1024;
  int send_bytes = 4 * 1024 * 1024;
};

Result<UniqueFd, IoError> open_udp_socket(const wire::SocketAddr& bind_addr, UdpBuffers buffers = {});

// The address a socket is bound to.
Result<wire::SocketAddr, IoError> local_addr(int fd);

// One non-blocking sendto; the bytes sent or the error (EAGAIN included).
Result<size_t, IoError> send_datagram(int fd, std::span<const uint8_t> bytes, const wire::SocketAddr& to);

// One non-blocking recvfrom into `buffer`: the datagram's length (cut to the buffer's size when it
// was longer) and its source, or the error (EAGAIN when nothing is queued). A source that is
// neither IPv4 nor IPv6 is reported as `Unsupported` (the datagram is consumed).
struct Received {
  size_t len = 0;
  wire::SocketAddr from;
  // With receive offload (see `enable_receive_offload`): the size of each of the coalesced
  // datagrams the `len` bytes hold, the last perhaps shorter; 0 for a single datagram.
  size_t segment = 0;
  // With receive timestamps (see `enable_receive_timestamps`): when the kernel took the datagram
  // in, wall-clock nanoseconds since the Unix epoch; 0 when it did not say.
  uint64_t arrived_ns = 0;
};
Result<Received, IoError> recv_datagram(int fd, std::span<uint8_t> buffer);

// Stands in for sendmmsg(fd, msgs, count, 0): the number of messages sent, or -1 with `errno` set.
using SendBatchFn = std::function<int(int fd, mmsghdr* msgs, unsigned count)>;
// The kernel's sendmmsg.
SendBatchFn system_send_batch();

// What one `BatchIo::send` did.
struct BatchOutcome {
  size_t sent = 0;    // packets the kernel took
  size_t failed = 0;  // packets discarded after an error or a result of 0
  size_t calls = 0;   // system calls made, retries after EINTR included
  int last_error = 0; // errno of the error that ended a chunk, 0 if none
  bool segmentation_refused = false;  // the kernel refused a segmented message (see `Segmentation`)
};

// UDP segmentation offload (`UDP_SEGMENT`): consecutive packets of one size to one address go to
// the kernel as one message, which it cuts back into those datagrams on their way out (the peer
// receives exactly the same datagrams). A message holds at most 8 packets and, together, no more
// bytes than one UDP datagram of the destination's family can carry (`max_segmented_bytes`); the
// last packet of a message may be shorter than the others. A kernel or route that cannot do it
// refuses the message (EINVAL, EMSGSIZE for segments over the route's MTU, EIO, EOPNOTSUPP or
// ENOPROTOOPT): `send` stops there with `segmentation_refused` set, sending nothing more.
enum class Segmentation : uint8_t { Off, On };
inline constexpr size_t kMaxSegments = 8;
// The largest UDP payload of one datagram: 65,535 less the IPv4 header (20) and the UDP header
// (8); for IPv6, whose 65,535 bytes of payload length leave out its own header, less the UDP
// header only.
inline constexpr size_t kMaxSegmentedBytesIpv4 = 65'507;
inline constexpr size_t kMaxSegmentedBytesIpv6 = 65'527;
// The limit for a message to `to`: the IPv4 one for an IPv4 address and for an IPv4-mapped IPv6
// address (::ffff:a.b.c.d, which a dual-stack socket sends as IPv4), the IPv6 one otherwise.
size_t max_segmented_bytes(const wire::SocketAddr& to) noexcept;

// UDP receive offload (`UDP_GRO`): the kernel may hand a socket several datagrams of one source
// at once, back to back in one buffer, the size of each but the last in a control message (see
// `Received::segment`), where it would otherwise cut a segmented message apart first. A buffer must
// then hold `kMaxCoalescedBytes`, or the datagrams past its end are lost. Whether the socket took
// it; a kernel without it refuses, and the socket keeps receiving one datagram at a time.
inline constexpr size_t kMaxCoalescedBytes = 65'535;
bool enable_receive_offload(int fd);

// Receive timestamps (`SO_TIMESTAMPNS`): the kernel tells with each datagram when it took it in
// (see `Received::arrived_ns`), so a reader can tell how long a datagram waited in the socket (a
// process that was stopped finds what arrived meanwhile still queued). Whether the socket took it.
bool enable_receive_timestamps(int fd);

// The datagrams of one received buffer: `segment` 0 is one datagram of all `len` bytes; otherwise
// consecutive pieces of `segment` bytes, the last one shorter when `len` is not a multiple.
// `f(offset, length)` is called for each in order.
template <typename F>
void for_each_segment(size_t len, size_t segment, F&& f) {
  if (segment == 0 || segment >= len) {
    f(size_t{0}, len);
    return;
  }
  for (size_t at = 0; at < len; at += segment) f(at, std::min(segment, len - at));
}

// Stands in for recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr): the number of messages
// received, or -1 with `errno` set.
using RecvBatchFn = std::function<int(int fd, mmsghdr* msgs, unsigned count)>;
// The kernel's recvmmsg.
RecvBatchFn system_recv_batch();

// The arrays one batched receive fills (64 message headers, I/O vectors and source addresses),
// kept by the receive loop and reused for every call. Belongs to one thread at a time.
class ReceiveBatchIo {
 public:
  static constexpr size_t kBatch = 64;

  // Receives up to `slots.size()` datagrams (at most 64), one into each slot, with one call that
  // does not wait; EINTR is retried. The number received, or the error (EAGAIN: none queued).
  Result<size_t, IoError> receive(int fd, std::span<const std::span<uint8_t>> slots, const RecvBatchFn& recv);

  // The i-th datagram of the last `receive`: its length (cut to its slot when it was longer), its
  // source, and the size of its segments when the kernel coalesced several; a source that is
  // neither IPv4 nor IPv6 is `Unsupported`.
  Result<Received, IoError> received(size_t i) const;

 private:
  // Room for the control messages that carry the segment size and the receive time.
  struct OffloadControl {
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))> bytes{};
  };

  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> headers_{};
  std::array<sockaddr_storage, kBatch> from_{};
  std::array<OffloadControl, kBatch> controls_{};
};

class BatchIo {
 public:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kRecvBufferBytes = 8192;

  // With `with_recv_buffers`, 64 empty receive buffers of 8192 bytes' capacity are kept as well
  // (the send loop does without them).
  BatchIo(int fd, bool with_recv_buffers);

  int fd() const noexcept { return fd_; }
  const std::vector<std::vector<uint8_t>>& recv_buffers() const noexcept { return recv_; }

  // Sends `packets` to `to` (IPv4 or IPv6) in chunks of at most 64, one call per chunk: EINTR is
  // retried at once, a partial result is followed by a call for the rest, and any other error (or
  // a result of 0) ends the chunk, its unsent packets counted as failed. An address of the other
  // family than the socket's is the kernel's to refuse, as with `send_datagram`.
  // With `Segmentation::On`, packets go as segmented messages where they can (see above); the
  // outcome still counts packets, and calls.
  BatchOutcome send(std::span<const wire::SharedBytes* const> packets, const wire::SocketAddr& to,
                    const SendBatchFn& send_fn, Segmentation segmentation = Segmentation::Off);

 private:
  // One control message with the segment size.
  struct SegmentControl {
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> bytes{};
  };

  // Fills messages to `to_` for `packets` from the first (at most kBatch packets): one per packet,
  // or one per run of segmentable packets of at most `max_bytes` together; `packets_in_` says how
  // many packets each message holds.
  size_t fill(std::span<const wire::SharedBytes* const> packets, size_t max_bytes, Segmentation segmentation);

  int fd_;
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> headers_{};
  sockaddr_storage to_{};  // the destination of the current call, named by every header
  socklen_t to_len_ = 0;
  std::array<SegmentControl, kBatch> controls_{};
  std::array<uint8_t, kBatch> packets_in_{};
  std::vector<std::vector<uint8_t>> recv_;
};

}  // namespace qel::adapter
