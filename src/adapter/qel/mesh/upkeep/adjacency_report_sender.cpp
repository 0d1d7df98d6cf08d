/*
 * Forwards each report to whichever sender is installed at call time, and fails when none is.
 */
#include "src/adapter/qel/mesh/upkeep/adjacency_report_sender.hpp"

namespace qel::mesh {

asio::awaitable<bool> AdjacencyReportSenderCell::send_report(const PeerListEntry& to,
                                                            std::span<const uint8_t, AdjacencyReportLayout::kLen> event) {
  // This local owner keeps the sender alive across the await, even if install replaces it
  // meanwhile.
  const std::shared_ptr<AdjacencyReportSender> sender = sender_.load();
  if (!sender) co_return false;
  co_return co_await sender->send_report(to, event);
}

}  // namespace qel::mesh
