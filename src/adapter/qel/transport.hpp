#pragma once
// The node's transport: its one UDP socket and its relay tunnels. Every datagram the node sends
// leaves here, the router's stream batches included (they use this socket's descriptor).
//
// Asio: the socket is a native non-blocking descriptor registered with the runtime's io_context
// as an `asio::ip::udp::socket`, used only to wait for readiness (`async_wait`); the datagrams
// themselves go through plain system calls (sendto, sendmmsg and recvmmsg), so a send that
// the kernel takes at once never suspends and never allocates.
//
// `send_to` has no deadline of its own; `send_datagram_with_deadline` gives it 5 seconds of the
// runtime's clock. Both are coroutines for tasks of the runtime that owns the io_context.
//
// Thread-safety: every operation may run on any task concurrently. The transport must be held in
// a shared_ptr (the deadline send keeps it alive in a task of its own).

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/relay_tunnel.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace asio {
class io_context;
}

namespace qel::adapter {

inline constexpr Nanos kDatagramDeadline = std::chrono::seconds(5);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Opens the node's socket at `bind_addr` (see `open_udp_socket`), with receive timestamps on
  // where the kernel offers them (`enable_receive_timestamps`: from its first datagram on, each
  // one's batched receive tells when it came in), and registers it with `io`.
  static Result<std::shared_ptr<Transport>, IoError> bind(asio::io_context& io, const wire::SocketAddr& bind_addr,
                                                          UdpBuffers buffers = {});
  // Takes over a bound non-blocking UDP socket.
  static Result<std::shared_ptr<Transport>, IoError> adopt(asio::io_context& io, UniqueFd fd);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int native_handle() const noexcept;
  const wire::SocketAddr& local_addr() const noexcept { return local_; }
  RelayTunnelTable& tunnels() noexcept { return tunnels_; }

  // Direct: one UDP datagram to the address. Relay: the relay frame into the relay's tunnel, or
  // "relay tunnel closed" (broken pipe) when the tunnel's receiving end is gone; without a tunnel,
  // one UDP datagram of the frame to the relay's address. Yields the bytes sent (the frame's
  // length for a relay). Waits while the socket's send buffer or the tunnel is full.
  asio::awaitable<Result<size_t, IoError>> send_to(wire::SharedBytes datagram, wire::PeerAddr to);

  // The same routing as `send_to`, without ever waiting: a full send buffer or tunnel is an
  // EAGAIN error ("would block"). Yields the datagram's length (without the relay framing).
  // Allocates only for a relay destination (the frame).
  Result<size_t, IoError> send_now(std::span<const uint8_t> datagram, const wire::PeerAddr& to);

  // Direct datagrams to one address in as few system calls as the kernel allows (sendmmsg, with
  // UDP segmentation offload where the socket has it; see `BatchIo`), without waiting: the packets
  // the kernel took, in order from the first, and the error that stopped the rest (EAGAIN: the
  // send buffer is full). `io` is the caller's, made for this transport's socket (fatal
  // otherwise); at most `BatchIo::kBatch` packets. IPv4 and IPv6 alike.
  BatchOutcome send_batch_now(BatchIo& io, std::span<const wire::SharedBytes* const> packets,
                              const wire::SocketAddr& to);

  // Whether `send_batch_now` hands runs of equal-sized packets to the kernel as segmented messages
  // (UDP segmentation offload). On at first; the first refusal by the kernel turns it off for good
  // (the refused packets go again plainly, so nothing is lost), as may the owner.
  bool segmentation() const noexcept { return segmentation_.load(std::memory_order_relaxed); }
  void set_segmentation(bool on) noexcept { segmentation_.store(on, std::memory_order_relaxed); }

  // Completes once the socket can take another datagram, or with the error that stops it; an
  // abort of the awaiting task cancels the wait.
  asio::awaitable<Status<IoError>> wait_writable();

  // Switches UDP receive offload on for the socket (see `enable_receive_offload`): whether the
  // kernel took it. For a reader whose every receive buffer holds `kMaxCoalescedBytes`; off until
  // then.
  bool enable_receive_offload() noexcept;
  bool receive_offload() const noexcept { return receive_offload_.load(std::memory_order_relaxed); }

  // One datagram from the socket without waiting (see `recv_datagram`; EAGAIN: none queued).
  Result<Received, IoError> recv_now(std::span<uint8_t> buffer);

  // Datagrams from the socket into `slots` without waiting, one system call (see
  // `ReceiveBatchIo::receive`): the number received, or the error (EAGAIN: none queued).
  Result<size_t, IoError> recv_batch_now(ReceiveBatchIo& io, std::span<const std::span<uint8_t>> slots);

  // What `recv_now` and `recv_batch_now` asked of the kernel: receive calls made and datagrams they
  // returned (each of a coalesced buffer's counted). Only incremented, relaxed; for measurement.
  struct ReceiveCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> coalesced{0};  // buffers that held more than one datagram
  };
  const ReceiveCounters& receive_counters() const noexcept { return receive_counters_; }

  // Direct datagrams sent on the socket and the system calls that sent them (relay tunnels and
  // the router's own sends aside). Only incremented, relaxed; for measurement.
  struct SendCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> datagrams{0};
  };
  const SendCounters& send_counters() const noexcept { return send_counters_; }

  // One UDP datagram to `to`, outside sessions and tunnels; waits while the send buffer is full.
  asio::awaitable<Result<size_t, IoError>> send_udp(std::span<const uint8_t> bytes, wire::SocketAddr to);

 private:
  friend asio::awaitable<void> wait_readable(std::shared_ptr<Transport> transport);
  struct Impl;
  Transport(std::unique_ptr<Impl> impl, wire::SocketAddr local);

  std::unique_ptr<Impl> impl_;
  wire::SocketAddr local_;
  RelayTunnelTable tunnels_;
  ReceiveCounters receive_counters_;
  SendCounters send_counters_;
  std::atomic<bool> segmentation_{true};
  std::atomic<bool> receive_offload_{false};
};

// Completes once the transport's socket has a datagram to read (or an error to report); holds the
// transport while it waits. An abort of the awaiting task cancels the wait.
asio::awaitable<void> wait_readable(std::shared_ptr<Transport> transport);

// `Transport::send_to` within `deadline` (5 s) of the runtime's clock. Failures are `Connection`
// errors: "send failed: {io error}", or "send to {addr} exceeded the 5s datagram deadline".
asio::awaitable<Status<AdapterError>> send_datagram_with_deadline(std::shared_ptr<Transport> transport,
                                                                  wire::PeerAddr to, wire::SharedBytes datagram,
                                                                  Nanos deadline = kDatagramDeadline);

// A duration as the deadline text writes it: "5s", "1.5s", "250ms".
std::string duration_text(Nanos d);

}  // namespace qel::adapter
