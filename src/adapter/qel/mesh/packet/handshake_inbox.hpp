#pragma once
// Handshake payloads for a party that waits on one address: whoever expects a handshake from an
// address opens an inbox for it, drains it and closes it; the receive path only pushes into the
// inbox of a handshake packet's source. An inbox keeps the 8 newest payloads (a ninth push drops
// the oldest) and signals its notifier once per push; a closed inbox takes nothing.
//
// Thread-safe: the table is sharded, each inbox has its own lock.

#include "src/runtime/notify.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::mesh {

class HandshakeInbox {
 public:
  static constexpr size_t kCapacity = 8;

  // Queues `payload` (dropping the oldest when 8 are queued) and signals; false when closed.
  bool push(wire::SharedBytes payload);
  std::optional<wire::SharedBytes> pop();
  void close();
  bool closed() const;
  size_t size() const;
  runtime::Notify& notifier() noexcept { return notify_; }

 private:
  mutable wire::Mutex mu_;
  std::deque<wire::SharedBytes> payloads_ QEL_GUARDED_BY(mu_);
  bool closed_ QEL_GUARDED_BY(mu_) = false;
  runtime::Notify notify_;
};

class HandshakeInboxTable {
 public:
  // The inbox for `from`, made when absent.
  std::shared_ptr<HandshakeInbox> open(const wire::PeerAddr& from);
  std::shared_ptr<HandshakeInbox> find(const wire::PeerAddr& from) const;
  // Closes and forgets the inbox for `from`.
  void close(const wire::PeerAddr& from);
  size_t size() const { return map_.size(); }

 private:
  wire::ShardedMap<wire::PeerAddr, std::shared_ptr<HandshakeInbox>> map_;
};

}  // namespace qel::mesh
