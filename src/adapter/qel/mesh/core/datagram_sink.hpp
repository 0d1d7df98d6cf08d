#pragma once
// Where the receive path's own sends go (re-flooded route records, forwarded routed datagrams and
// route-hop frames): one datagram to one `PeerAddr`, never waiting. The node sends through its
// transport (`TransportSink`); tests put a recorder in its place.

#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qel::mesh {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends `datagram` to `to` at once or fails ("would block" when it cannot be taken now);
  // yields the datagram's length.
  virtual Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> datagram, const wire::PeerAddr& to) = 0;
};

// `Transport::send_now`: the node's UDP socket, or the relay tunnel (framed) for a relay address.
class TransportSink final : public DatagramSink {
 public:
  explicit TransportSink(std::shared_ptr<adapter::Transport> transport) : transport_(std::move(transport)) {}
  Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> datagram, const wire::PeerAddr& to) override {
    return transport_->send_now(datagram, to);
  }

 private:
  std::shared_ptr<adapter::Transport> transport_;
};

}  // namespace qel::mesh
