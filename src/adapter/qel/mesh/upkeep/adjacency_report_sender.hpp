#pragma once
// Where the node's adjacency reports leave (the report's format and rules are in
// upkeep/adjacency_report.hpp): the sender seam and the node's cell that holds the sender once the
// send path is bound.

#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/codec/fixed.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qel::mesh {

namespace AdjacencyReportLayout {
inline constexpr wire::FixedInt<uint64_t> neighbour{0};
inline constexpr wire::FixedInt<uint64_t> sequence{neighbour.end()};
inline constexpr size_t kLen = sequence.end();
static_assert(kLen == 16);
}  // namespace AdjacencyReportLayout

// Where the node's adjacency reports leave: one event to one session peer, as a 0x0C01 message on
// stream 0x0C01 charged `kAdjacencyReportCharge` bytes of the stream's send credit; a failed send
// gives the charge back. Returns whether the send succeeded.
class AdjacencyReportSender {
 public:
  virtual ~AdjacencyReportSender() = default;
  virtual asio::awaitable<bool> send_report(const PeerListEntry& to, std::span<const uint8_t, AdjacencyReportLayout::kLen> event) = 0;
};

// The node's sender, installed after the node is built (the send path is bound later). Until
// `install` it sends nothing and fails every send; a later install replaces the sender.
// Thread-safe.
class AdjacencyReportSenderCell final : public AdjacencyReportSender {
 public:
  void install(std::shared_ptr<AdjacencyReportSender> sender) { sender_.store(std::move(sender)); }
  bool installed() const { return sender_.load() != nullptr; }
  asio::awaitable<bool> send_report(const PeerListEntry& to,
                                    std::span<const uint8_t, AdjacencyReportLayout::kLen> event) override;

 private:
  runtime::SwapSlot<AdjacencyReportSender> sender_;
};

}  // namespace qel::mesh
