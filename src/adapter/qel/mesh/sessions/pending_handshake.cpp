/*
 * Keeps the dials that await their Noise reply, keyed by the low 32 bits of the peer id, beside a
 * counted table of connect marks per peer. A registration draws a fresh attempt number. `peek`
 * copies the dial's state so a reply can be tried without consuming the dial. `take` and `remove`
 * end a dial only while the attempt still matches, and `end_dial` ends it early with `GaveWay` or
 * `Superseded`. Replies to an ended dial are sent only after the shard lock is released.
 */
#include "src/adapter/qel/mesh/sessions/pending_handshake.hpp"

#include <utility>

namespace qel::mesh {

std::optional<uint64_t> InFlightHandshakes::register_dial(uint64_t peer, wire::NoiseHandshake state,
                                                          runtime::oneshot::Sender<HandshakeReply> reply,
                                                          std::optional<StaticKey> peer_static, DialTraits traits) {
  // Relaxed ordering is enough because only the number's uniqueness matters. A number is drawn
  // even when the registration is then refused.
  const uint64_t attempt = next_attempt_.fetch_add(1, std::memory_order_relaxed);
  std::optional<PendingHandshake> superseded;
  const std::optional<uint64_t> out =
      map_.with_write(handshake_key(peer), [&](auto& map, const auto& k) -> std::optional<uint64_t> {
        if (auto it = map.find(k); it != map.end()) {
          const PendingHandshake& running = it->second;
          // The running dial gives place only when all four hold: the new dial is told, it is of
          // the same full peer id (not just the same key), the running dial does not outrank, and
          // the keys differ. For example, a running dial with no key gives place to a told dial
          // that names one, since nullopt differs from any key.
          const bool gives_place = traits.told && running.peer == peer && !running.traits.outranks &&
                                   peer_static && running.peer_static != peer_static;
          if (!gives_place) return std::nullopt;
          superseded.emplace(std::move(it->second));
          map.erase(it);
        }
        map.emplace(k, PendingHandshake{std::move(state), std::move(reply), peer, attempt, peer_static, traits});
        return attempt;
      });
  // Outside the lock: the dial that gave its place ends as one superseded (it may have gone).
  if (superseded) (void)std::move(superseded->reply).send(HandshakeReply(Superseded{}));
  return out;
}

std::optional<StaticKey> InFlightHandshakes::dial_key(uint64_t peer) const {
  std::optional<StaticKey> out;
  map_.with_read(handshake_key(peer), [&](const PendingHandshake& p) {
    // The entry under this key may be another peer's whose id shares the low 32 bits, so the full
    // id is compared.
    if (p.peer == peer) out = p.peer_static;
  });
  return out;
}

std::optional<InFlightHandshakes::Peek> InFlightHandshakes::peek(uint64_t key) const {
  std::optional<Peek> out;
  // The state is cloned, so a datagram that fails to read as the reply leaves the stored dial
  // unchanged.
  map_.with_read(key, [&](const PendingHandshake& p) { out.emplace(Peek{p.state.clone(), p.peer, p.attempt}); });
  return out;
}

std::optional<PendingHandshake> InFlightHandshakes::take(uint64_t key, uint64_t attempt) {
  return map_.with_write(key, [&](auto& map, const auto& k) -> std::optional<PendingHandshake> {
    auto it = map.find(k);
    // A different attempt means a later dial now holds the key, and it is left alone.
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
  // A connect's mark counts as dialling before its dial registers and after its reply took the
  // entry out.
  return out || connects_.get(peer).has_value();
}

bool InFlightHandshakes::outranking_dial(uint64_t peer) const {
  bool out = false;
  map_.with_read(handshake_key(peer), [&](const PendingHandshake& p) { out = p.peer == peer && p.traits.outranks; });
  if (out) return true;
  const std::optional<Marks> marks = connects_.get(peer);
  return marks && marks->outranking > 0;
}

bool InFlightHandshakes::end_dial(uint64_t peer, std::variant<GaveWay, Superseded> end) {
  auto pending = map_.with_write(handshake_key(peer), [&](auto& map, const auto& k) -> std::optional<PendingHandshake> {
    auto it = map.find(k);
    if (it == map.end() || it->second.peer != peer) return std::nullopt;
    std::optional<PendingHandshake> out(std::move(it->second));
    map.erase(it);
    return out;
  });
  if (!pending) return false;
  // `Superseded` is the default, and a `GaveWay` keeps its `session_id` for the dial.
  std::variant<HandshakeOutcome, GaveWay, Superseded> value = Superseded{};
  if (const GaveWay* g = std::get_if<GaveWay>(&end)) value = *g;
  (void)std::move(pending->reply).send(HandshakeReply(std::move(value)));  // the dial may have gone: discarded
  return true;
}

std::vector<std::pair<uint64_t, std::optional<StaticKey>>> InFlightHandshakes::way_back_dials() const {
  std::vector<std::pair<uint64_t, std::optional<StaticKey>>> out;
  map_.for_each([&](const auto&, const PendingHandshake& p) {
    if (p.traits.way_back) out.emplace_back(p.peer, p.peer_static);
  });
  return out;
}

void InFlightHandshakes::mark_connect(uint64_t peer, bool outranks) {
  connects_.update(peer, [&](Marks* marks, std::optional<Marks>& insert) {
    // A peer without marks gets a zeroed `Marks` inserted before the counts rise.
    if (!marks) marks = &insert.emplace();
    ++marks->all;
    if (outranks) ++marks->outranking;
    return 0;
  });
}

void InFlightHandshakes::unmark_connect(uint64_t peer, bool outranks) {
  connects_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    // `outranking` never drops below zero, and the entry leaves once `all` reaches zero. So each
    // mark must be undone with the same `outranks` it was made with.
    if (outranks && it->second.outranking > 0) --it->second.outranking;
    if (--it->second.all == 0) map.erase(it);
  });
}

InFlightGuard::~InFlightGuard() {
  reply_.reset();  // closed first: a reply taken meanwhile finds no one waiting
  // A moved-from guard has a null map, so this does nothing for it.
  remove_entry();
}

}  // namespace qel::mesh
