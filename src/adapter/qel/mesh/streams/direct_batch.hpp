#pragma once
// Stream packets on their way straight to the transport, held briefly so that one system call
// hands several of them to the kernel (see `Transport::send_batch_now`).
//
// Each packet is held with its credit reservation and, on a reliable stream, its record. Nothing is
// settled before the kernel has the packet: `flush` sends the held packets in order and, for each
// one the kernel took, keeps its reservation and gives its record to the stream's reliability mode
// (unless the stream closed meanwhile). A failure that is not a full send buffer gives the
// reservations of the unsent packets back, the last first (so their sequence numbers are handed
// out again), and is returned. Dropping a batch that still holds packets gives theirs back too
// (an aborted send). The batch's arrays are allocated with it and reused for every flush.
//
// A packet may be held framed but not yet sealed (`add_unsealed`): `flush` seals every such packet
// before the first leaves, on the batch's work crew when it has one (the caller and the crew's
// helpers at once), else on the caller. `start_sealing` hands that work to the crew's helpers
// early, so that the task sends an earlier batch meanwhile; the batch then takes no more packets.
// Sealing is the larger part of a full packet's cost; the bytes are the same either way.
//
// Belongs to one task at a time.

#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/work_crew.hpp"
#include "wire/src/packet_builder.hpp"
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

  // For packets that leave through the transport with socket `fd`; `sealers` (may be null) seals
  // the packets held unsealed and must outlive the batch.
  explicit DirectBatch(int fd, runtime::WorkCrew* sealers = nullptr) : io_(fd, false), sealers_(sealers) {}
  DirectBatch(const DirectBatch&) = delete;
  DirectBatch& operator=(const DirectBatch&) = delete;
  ~DirectBatch();

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == kCapacity; }

  // Holds one more packet; the batch must not be full.
  void add(wire::SharedBytes datagram, wire::ReservationGuard guard, std::optional<wire::SentPacket> record);
  // Holds one more packet framed by `PacketBuilder::frame_encoded`, to be sealed by `flush`; its
  // payload must stay alive until then (the record's does).
  void add_unsealed(wire::SharedBytes datagram, wire::UnsealedPacket unsealed, wire::ReservationGuard guard,
                    std::optional<wire::SentPacket> record);
  // Packets held unsealed.
  size_t unsealed() const noexcept { return unsealed_count_; }

  // Starts sealing the packets held unsealed on the crew's helpers, without waiting; `flush` (or
  // giving the packets back) waits for it. Nothing may be added until the batch was flushed.
  void start_sealing();

  // Seals the packets held unsealed now (finishing a sealing already started).
  void seal_held();

  // Gives back the reservations of every packet held, the last first (an abandoned send).
  void abandon() { give_back_from(0); }

  // Sends what is held to `to` through `transport` (the one whose socket the batch was made for)
  // and settles it (see above); waits while the send buffer is full. On a failure, `later` (a
  // batch holding the packets that follow these; may be null) gives its packets back first.
  // The batch is empty afterwards.
  asio::awaitable<Status<adapter::IoError>> flush(adapter::Transport& transport, wire::SocketAddr to,
                                                  wire::StreamEntry& stream, DirectBatch* later = nullptr);

 private:
  void give_back_from(size_t first);

  adapter::BatchIo io_;
  std::array<wire::SharedBytes, kCapacity> datagrams_{};
  std::array<const wire::SharedBytes*, kCapacity> pointers_{};
  std::array<wire::ReservationGuard, kCapacity> guards_{};
  std::array<std::optional<wire::SentPacket>, kCapacity> records_{};
  size_t count_ = 0;
  struct SealJob {
    DirectBatch* batch;
    void operator()(size_t i) const { batch->unsealed_[i].seal(); }
  };

  runtime::WorkCrew* sealers_ = nullptr;
  std::array<wire::UnsealedPacket, kCapacity> unsealed_{};  // the first `unsealed_count_` wait for `flush`
  size_t unsealed_count_ = 0;
  SealJob seal_job_{this};
  runtime::WorkCrew::Posted sealing_;  // the sealing `start_sealing` began
};

}  // namespace qel::mesh
