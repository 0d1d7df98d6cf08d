/*
 * Implements the node's UDP transport over one non-blocking socket. Sends and receives go straight
 * through system calls on the descriptor. A coroutine waits for readiness through the asio socket
 * in Impl only after EAGAIN. Relay destinations are framed and handed to the matching tunnel, or
 * else sent as UDP to the relay's address. Atomic counters record calls and datagrams, and the
 * kernel's first refusal of a segmented batch clears the segmentation flag.
 */
#include "src/adapter/qel/transport.hpp"

#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "wire/src/bug.hpp"

#include <cerrno>

namespace qel::adapter {

namespace {

// The function-local static is built once on first use and then shared by every batch send.
const SendBatchFn& system_send_batch_fn() {
  static const SendBatchFn send = system_send_batch();
  return send;
}

}  // namespace

struct Transport::Impl {
  // assign hands the descriptor to the asio socket, which closes it on destruction. A throw here
  // reaches adopt as asio::system_error and becomes an IoError.
  Impl(asio::io_context& io, asio::ip::udp protocol, int fd) : socket(io) { socket.assign(protocol, fd); }
  asio::ip::udp::socket socket;
};

Transport::Transport(std::unique_ptr<Impl> impl, wire::SocketAddr local) : impl_(std::move(impl)), local_(local) {}

Transport::~Transport() = default;

Result<std::shared_ptr<Transport>, IoError> Transport::bind(asio::io_context& io, const wire::SocketAddr& bind_addr,
                                                            UdpBuffers buffers) {
  auto fd = open_udp_socket(bind_addr, buffers);
  if (!fd) return Err{fd.error()};
  (void)enable_receive_timestamps(fd->get());  // without them, no datagram counts as having waited
  return adopt(io, std::move(*fd));
}

Result<std::shared_ptr<Transport>, IoError> Transport::adopt(asio::io_context& io, UniqueFd fd) {
  auto local = adapter::local_addr(fd.get());
  if (!local) return Err{local.error()};
  const auto protocol = local->is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(io, protocol, fd.get());
  } catch (const asio::system_error& e) {
    return Err{IoError::os(e.code().value())};
  }
  fd.release();  // the asio socket owns it now
  // Built with new because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<Transport>(new Transport(std::move(impl), *local));
}

// The const_cast is needed because asio's native_handle is not a const member; it only reads the
// descriptor.
int Transport::native_handle() const noexcept { return const_cast<Impl&>(*impl_).socket.native_handle(); }

asio::awaitable<Result<size_t, IoError>> Transport::send_udp(std::span<const uint8_t> bytes, wire::SocketAddr to) {
  // Each pass counts one call. EAGAIN or EWOULDBLOCK waits for writability and tries again; any
  // other outcome, success or error, ends the loop.
  for (;;) {
    send_counters_.calls.fetch_add(1, std::memory_order_relaxed);
    auto r = send_datagram(native_handle(), bytes, to);
    if (r) send_counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
    if (r || (r.error().os_error != EAGAIN && r.error().os_error != EWOULDBLOCK)) co_return r;
    if (auto waited = co_await wait_writable(); !waited) co_return Err{waited.error()};
  }
}

asio::awaitable<Status<IoError>> Transport::wait_writable() {
  // An abort of the task ends the wait with operation_aborted, which unwinds the task.
  std::optional<IoError> failed;
  try {
    co_await impl_->socket.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failed = IoError::os(e.code().value());
  }
  if (failed) co_return Err{*failed};
  co_return Unit{};
}

BatchOutcome Transport::send_batch_now(BatchIo& io, std::span<const wire::SharedBytes* const> packets,
                                       const wire::SocketAddr& to) {
  if (packets.size() > BatchIo::kBatch) bug("Transport::send_batch_now given {} packets", packets.size());
  if (io.fd() != native_handle()) bug("Transport::send_batch_now given the arrays of another socket");
  // Segmentation is used only for more than one packet, so a single packet always goes plainly.
  const auto segmented = segmentation() && packets.size() > 1 ? Segmentation::On : Segmentation::Off;
  BatchOutcome out = io.send(packets, to, system_send_batch_fn(), segmented);
  // After a refusal, the first out.sent packets have gone and the rest go again plainly. Sent and
  // calls are summed, and the failure and last error come from the resend. Segmentation stays off
  // for later batches.
  if (out.segmentation_refused) {
    set_segmentation(false);
    const BatchOutcome rest = io.send(packets.subspan(out.sent), to, system_send_batch_fn());
    out = BatchOutcome{out.sent + rest.sent, rest.failed, out.calls + rest.calls, rest.last_error, true};
  }
  send_counters_.calls.fetch_add(out.calls, std::memory_order_relaxed);
  send_counters_.datagrams.fetch_add(out.sent, std::memory_order_relaxed);
  return out;
}

Result<size_t, IoError> Transport::recv_batch_now(ReceiveBatchIo& io, std::span<const std::span<uint8_t>> slots) {
  static const RecvBatchFn recv = system_recv_batch();
  receive_counters_.calls.fetch_add(1, std::memory_order_relaxed);
  auto got = io.receive(native_handle(), slots, recv);
  if (!got) return got;
  size_t datagrams = *got;
  // With offload, one buffer can hold several datagrams, so each buffer is counted by its
  // segments. For example, three buffers, one holding four segments, count as six datagrams and
  // one coalesced buffer.
  if (receive_offload()) {
    datagrams = 0;
    size_t coalesced = 0;
    for (size_t i = 0; i < *got; ++i) {
      auto one = io.received(i);
      // A slot that reports no datagram adds nothing.
      if (!one) continue;
      size_t pieces = 0;
      for_each_segment(one->len, one->segment, [&](size_t, size_t) { ++pieces; });
      datagrams += pieces;
      if (pieces > 1) ++coalesced;
    }
    if (coalesced > 0) receive_counters_.coalesced.fetch_add(coalesced, std::memory_order_relaxed);
  }
  receive_counters_.datagrams.fetch_add(datagrams, std::memory_order_relaxed);
  return got;
}

bool Transport::enable_receive_offload() noexcept {
  if (!adapter::enable_receive_offload(native_handle())) return false;
  // Set only once the kernel accepts the option, so receive_offload never reports offload the
  // socket lacks.
  receive_offload_.store(true, std::memory_order_relaxed);
  return true;
}

asio::awaitable<Result<size_t, IoError>> Transport::send_to(wire::SharedBytes datagram, wire::PeerAddr to) {
  if (to.is_direct()) co_return co_await send_udp(datagram.span(), to.socket_addr());

  auto frame = build_relay_frame(*to.relay_id(), datagram.span());
  // The payload is released once it is framed; only the frame is needed after this.
  datagram.reset();
  // Taken before the frame moves into the tunnel, so the length returned is the frame's.
  const size_t len = frame.size();
  if (auto tunnel = tunnels_.find(to.socket_addr())) {
    auto sent = co_await tunnel->send(std::move(frame));
    if (!sent) co_return Err{IoError::broken_pipe("relay tunnel closed")};
    co_return len;
  }
  co_return co_await send_udp(frame.span(), to.socket_addr());
}

Result<Received, IoError> Transport::recv_now(std::span<uint8_t> buffer) {
  receive_counters_.calls.fetch_add(1, std::memory_order_relaxed);
  auto got = recv_datagram(native_handle(), buffer);
  if (got) receive_counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
  return got;
}

asio::awaitable<void> wait_readable(std::shared_ptr<Transport> transport) {
  try {
    co_await transport->impl_->socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // Any other error is for the next receive to report.
  }
}

Result<size_t, IoError> Transport::send_now(std::span<const uint8_t> datagram, const wire::PeerAddr& to) {
  if (to.is_direct()) return send_datagram(native_handle(), datagram, to.socket_addr());
  auto frame = build_relay_frame(*to.relay_id(), datagram);
  if (auto tunnel = tunnels_.find(to.socket_addr())) {
    auto sent = tunnel->try_send(std::move(frame));
    if (sent) return datagram.size();
    // A full tunnel gives EAGAIN, the same would-block error a full send buffer gives. Only a
    // closed tunnel is a broken pipe.
    if (sent.error().kind == runtime::mpsc::TrySendError<wire::SharedBytes>::Kind::Closed) {
      return Err{IoError::broken_pipe("relay tunnel closed")};
    }
    return Err{IoError::os(EAGAIN)};
  }
  auto sent = send_datagram(native_handle(), frame.span(), to.socket_addr());
  if (!sent) return Err{sent.error()};
  // Returns the datagram's length, not the frame's, unlike send_to.
  return datagram.size();
}

namespace {

// The shared_ptr lives in the coroutine frame, so the transport stays alive while the send runs
// under the timeout.
asio::awaitable<Result<size_t, IoError>> send_owned(std::shared_ptr<Transport> transport, wire::SharedBytes datagram,
                                                    wire::PeerAddr to) {
  co_return co_await transport->send_to(std::move(datagram), to);
}

}  // namespace

asio::awaitable<Status<AdapterError>> send_datagram_with_deadline(std::shared_ptr<Transport> transport,
                                                                  wire::PeerAddr to, wire::SharedBytes datagram,
                                                                  Nanos deadline) {
  auto r = co_await runtime::timeout(send_owned(std::move(transport), std::move(datagram), to), deadline);
  // An empty outer result means the deadline passed; an inner error means the send itself failed.
  if (!r) {
    co_return Err{AdapterError::connection(
        fmt::format("send to {} exceeded the {} datagram deadline", to.text(), duration_text(deadline)))};
  }
  if (!*r) co_return Err{AdapterError::connection(fmt::format("send failed: {}", r->error().text()))};
  co_return Unit{};
}

std::string duration_text(Nanos d) {
  // Negative durations are clamped to zero, which gives "0ns".
  const auto ns = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  auto trim = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string f = frac == 0 ? std::string() : fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  // Picks the largest unit the value reaches. 1'500'000'000 ns gives whole 1 and fraction
  // "500000000", trimmed to "5", so "1.5s". 250'000'000 ns has no fraction and gives "250ms".
  if (ns >= 1'000'000'000) return trim(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trim(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trim(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace qel::adapter
