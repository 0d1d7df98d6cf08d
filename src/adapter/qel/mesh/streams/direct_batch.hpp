#pragma once
// Stream packets on their way straight to the transport, held briefly so that one system call
// hands several of them to the kernel (see `Transport::send_batch_now`).
//
// Each packet is held with its credit reservation and, on a reliable stream, its record. Nothing is
// settled before the kernel has the packet: `flush` sends the held packets in order and, for each
// one the kernel took, keeps its reservation and gives its record to the stream's reliability mode
// (unless the stream closed meanwhile). A failure that is not a full send buffer gives the
// reservations of the unsent packets back, the last first (so their sequence numbers are handed
// out again, unless another send on the stream took a later one: then they go out empty), and is
// returned. Dropping a batch that still holds packets gives theirs back too
// (an aborted send). The batch's arrays are allocated with it and reused for every flush.
//
// Belongs to one task at a time.

#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/reliability/sent_packet.hpp"
#include "wire/src/reliability/stream_entry.hpp"
#include "wire/src/reliability/stream_table.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/socket_addr.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <optional>

namespace qel::mesh {

class DirectBatch {
 public:
  static constexpr size_t kCapacity = 32;

  // For packets that leave through the transport with socket `fd`.
  explicit DirectBatch(int fd) : io_(fd, false) {}
  DirectBatch(const DirectBatch&) = delete;
  DirectBatch& operator=(const DirectBatch&) = delete;
  ~DirectBatch();

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == kCapacity; }

  // Holds one more packet; the batch must not be full.
  void add(wire::SharedBytes datagram, wire::ReservationGuard guard, std::optional<wire::SentPacket> record);

  // Sends what is held to `to` through `transport` (the one whose socket the batch was made for)
  // and settles it (see above); waits while the send buffer is full. The batch is empty afterwards.
  asio::awaitable<Status<adapter::IoError>> flush(adapter::Transport& transport, wire::SocketAddr to,
                                                  wire::StreamEntry& stream);

 private:
  void give_back_from(size_t first);

  adapter::BatchIo io_;
  std::array<wire::SharedBytes, kCapacity> datagrams_{};
  std::array<const wire::SharedBytes*, kCapacity> pointers_{};
  std::array<wire::ReservationGuard, kCapacity> guards_{};
  std::array<std::optional<wire::SentPacket>, kCapacity> records_{};
  size_t count_ = 0;
};

}  // namespace qel::mesh
