/*
 * Keeps a bounded queue of handshake payloads for each peer address. The table creates or returns
 * a shared inbox; the receive path pushes into it and wakes its notifier; the waiter pops. Closing
 * through the table first removes the inbox from the map and only then clears it, so a push on a
 * pointer still held elsewhere returns false.
 */
#include "src/adapter/qel/mesh/packet/handshake_inbox.hpp"

#include "wire/src/mutex.hpp"

namespace qel::mesh {

bool HandshakeInbox::push(wire::SharedBytes payload) {
  {
    wire::MutexLock lock(mu_);
    if (closed_) return false;
    // With a full queue the oldest payload gives way. With capacity 8, nine pushes leave payloads
    // 2 through 9.
    if (payloads_.size() >= kCapacity) payloads_.pop_front();
    payloads_.push_back(std::move(payload));
  }
  // Notified after the lock is released, so a woken waiter does not immediately block on mu_.
  notify_.notify_one();
  return true;
}

std::optional<wire::SharedBytes> HandshakeInbox::pop() {
  wire::MutexLock lock(mu_);
  if (payloads_.empty()) return std::nullopt;
  wire::SharedBytes out = std::move(payloads_.front());
  payloads_.pop_front();
  return out;
}

void HandshakeInbox::close() {
  wire::MutexLock lock(mu_);
  closed_ = true;
  payloads_.clear();
}

bool HandshakeInbox::closed() const {
  wire::MutexLock lock(mu_);
  return closed_;
}

size_t HandshakeInbox::size() const {
  wire::MutexLock lock(mu_);
  return payloads_.size();
}

std::shared_ptr<HandshakeInbox> HandshakeInboxTable::open(const wire::PeerAddr& from) {
  return map_.update(from, [](std::shared_ptr<HandshakeInbox>* existing,
                              std::optional<std::shared_ptr<HandshakeInbox>>& add) {
    // An existing inbox is returned unchanged. Only when none exists is `add` filled, and that
    // same new inbox is returned.
    if (existing) return *existing;
    add = std::make_shared<HandshakeInbox>();
    return *add;
  });
}

std::shared_ptr<HandshakeInbox> HandshakeInboxTable::find(const wire::PeerAddr& from) const {
  // An empty table answers without a lookup, and an unknown address yields nullptr.
  if (map_.size() == 0) return nullptr;
  return map_.get(from).value_or(nullptr);
}

void HandshakeInboxTable::close(const wire::PeerAddr& from) {
  std::shared_ptr<HandshakeInbox> gone;
  map_.with_write(from, [&](auto& m, const auto& k) {
    auto it = m.find(k);
    if (it == m.end()) return;
    gone = std::move(it->second);
    m.erase(it);
  });
  // Closed after the map callback returns. Holders of the pointer then see closed() true, and
  // their pushes fail.
  if (gone) gone->close();
}

}  // namespace qel::mesh
