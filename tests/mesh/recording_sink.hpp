#pragma once
// A `DatagramSink` that records what the receive path sends, for tests that need no socket.

#include "src/adapter/qel/mesh/core/datagram_sink.hpp"

#include <cerrno>
#include <mutex>
#include <vector>

namespace qel::mesh::test {

struct SentDatagram {
  std::vector<uint8_t> bytes;
  wire::PeerAddr to;
  const uint8_t* data = nullptr;  // where the sent bytes lay (to tell an in-place rewrite)
};

class RecordingSink final : public DatagramSink {
 public:
  Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> d, const wire::PeerAddr& to) override {
    std::lock_guard lock(mu);
    sent.push_back(SentDatagram{{d.begin(), d.end()}, to, d.data()});
    if (fail) return Err{adapter::IoError::os(EAGAIN)};
    return d.size();
  }
  std::vector<SentDatagram> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }

  std::mutex mu;
  std::vector<SentDatagram> sent;
  bool fail = false;
};

}  // namespace qel::mesh::test
