#pragma once
// The node's own requests that wait for a peer's answer (membership, identity, admission): request
// id -> the peer asked and a one-shot reply. An answer completes an entry only when it comes from
// the peer the entry names; an entry of another peer stays, and an answer without an entry is
// dropped. A closed receiver drops the answer.
//
// The requester registers before sending (`expect`) and removes its entry when it gives up
// (`forget`), so entries never outlive their waits. Request ids come from the node's counter
// (`RequestIds`), unique per node for as long as the counter does not wrap.
//
// Thread-safe: each operation holds one shard's write lock; answers are sent after it is released.

#include "src/runtime/oneshot.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace qel::mesh {

template <typename Answer>
class PendingRequests {
 public:
  // Registers request `request_id` to `peer`; the receiver gets the answer. An entry already under
  // that id is replaced (its waiter sees its sender gone).
  runtime::oneshot::Receiver<Answer> expect(uint64_t request_id, uint64_t peer) {
    auto ends = runtime::oneshot::channel<Answer>();
    std::optional<Entry> replaced;
    map_.with_write(request_id, [&](auto& map, const auto& k) {
      auto it = map.find(k);
      if (it != map.end()) {
        replaced.emplace(std::move(it->second));
        map.erase(it);
      }
      map.emplace(k, Entry{peer, std::move(ends.first)});
    });
    return std::move(ends.second);
  }

  // Completes the entry of `request_id` when it names `sender`; whether it did.
  bool complete(uint64_t request_id, uint64_t sender, Answer answer) {
    std::optional<Entry> taken = take(request_id, sender);
    if (!taken) return false;
    (void)std::move(taken->reply).send(std::move(answer));
    return true;
  }

  // Removes the entry of `request_id` when it names `peer`.
  void forget(uint64_t request_id, uint64_t peer) { (void)take(request_id, peer); }

  bool contains(uint64_t request_id) const { return map_.with_read(request_id, [](const Entry&) {}); }
  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    uint64_t peer;
    runtime::oneshot::Sender<Answer> reply;
  };
  // The entry of `request_id` when it names `peer`, taken out under the shard's write lock.
  std::optional<Entry> take(uint64_t request_id, uint64_t peer) {
    std::optional<Entry> taken;
    map_.with_write(request_id, [&](auto& map, const auto& k) {
      auto it = map.find(k);
      if (it == map.end() || it->second.peer != peer) return;
      taken.emplace(std::move(it->second));
      map.erase(it);
    });
    return taken;
  }

  wire::ShardedMap<uint64_t, Entry> map_;
};

// The node's request ids: one counter for every kind of request, starting at a random value.
class RequestIds {
 public:
  RequestIds();
  uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_;
};

}  // namespace qel::mesh
