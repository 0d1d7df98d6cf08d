#include "src/adapter/qel/mesh/sessions/pending_handshake.hpp"

#include <utility>

namespace qel::mesh {

std::optional<uint64_t> InFlightHandshakes::register_dial(uint64_t peer, wire::NoiseHandshake state,
                                                          runtime::oneshot::Sender<HandshakeReply> reply,
                                                          std::optional<StaticKey> peer_static) {
  const uint64_t attempt = next_attempt_.fetch_add(1, std::memory_order_relaxed);
  return map_.with_write(handshake_key(peer), [&](auto& map, const auto& k) -> std::optional<uint64_t> {
    if (map.find(k) != map.end()) return std::nullopt;
    map.emplace(k, PendingHandshake{std::move(state), std::move(reply), peer, attempt, peer_static});
    return attempt;
  });
}

std::optional<StaticKey> InFlightHandshakes::dial_key(uint64_t peer) const {
  std::optional<StaticKey> out;
  map_.with_read(handshake_key(peer), [&](const PendingHandshake& p) {
    if (p.peer == peer) out = p.peer_static;
  });
  return out;
}

std::optional<InFlightHandshakes::Peek> InFlightHandshakes::peek(uint64_t key) const {
  std::optional<Peek> out;
  map_.with_read(key, [&](const PendingHandshake& p) { out.emplace(Peek{p.state.clone(), p.peer, p.attempt}); });
  return out;
}

std::optional<PendingHandshake> InFlightHandshakes::take(uint64_t key, uint64_t attempt) {
  return map_.with_write(key, [&](auto& map, const auto& k) -> std::optional<PendingHandshake> {
    auto it = map.find(k);
    if (it == map.end() || it->second.attempt != attempt) return std::nullopt;
    std::optional<PendingHandshake> out(std::move(it->second));
    map.erase(it);
    return out;
  });
}

bool InFlightHandshakes::remove(uint64_t key, uint64_t attempt) { return take(key, attempt).has_value(); }

bool InFlightHandshakes::dialling(uint64_t peer) const {
  bool out = false;
  map_.with_read(handshake_key(peer), [&](const PendingHandshake& p) { out = p.peer == peer; });
  return out || connects_.get(peer).has_value();
}

void InFlightHandshakes::mark_connect(uint64_t peer) {
  connects_.update(peer, [](uint32_t* count, std::optional<uint32_t>& insert) {
    if (count) {
      ++*count;
    } else {
      insert = 1;
    }
    return 0;
  });
}

void InFlightHandshakes::unmark_connect(uint64_t peer) {
  connects_.with_write(peer, [](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it != map.end() && --it->second == 0) map.erase(it);
  });
}

InFlightGuard::~InFlightGuard() {
  reply_.reset();  // closed first: a reply taken meanwhile finds no one waiting
  remove_entry();
}

}  // namespace qel::mesh
