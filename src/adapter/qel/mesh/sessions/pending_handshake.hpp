#pragma once
// The node's handshakes in flight: the initiator state of each dial that waits for its reply, and
// the channel through which the receive path hands the dial its outcome.
//
// Dials are keyed by the low 32 bits of the dialled node id (the source hint its reply carries),
// so at most one dial per key runs at a time: two peers whose ids share the low 32 bits cannot be
// dialled at once. Each registration gets an attempt number of its own, and every removal names
// the attempt it removes, so a dial that has ended never removes a later dial's entry.
//
// A supposed reply is read on a copy of the dial's state (`peek`), so a datagram that does not
// read as the second message leaves the dial as it was; only a reply that reads takes the entry
// out (`take`), and exactly one party ends an attempt: the reader of its reply, the node ending it
// early (`end_dial`: it gave way to the peer's own handshake, or was superseded), its time-out or
// its guard.
//
// Of two nodes dialling each other, the lower id's dial completes while it can: the lower node
// answers no first message of the peer while a dial of its own *outranks* it (handshake_
// completion.hpp). A dial outranks when its maker says so (`DialContext::outranks`), and so does
// a connect's mark while it is held; a redial of the way back never does.
//
// A dial that outranks nothing may be one that cannot complete (its key may be one the peer's
// present run does not hold). An operator's connect (`DialTraits::told`) of the peer with another
// key ends such a dial (`Superseded`) and takes its place, rather than fail while it waits out its
// time-out; a dial of the same key, or one that outranks, still makes it fail.
//
// Thread-safety: a sharded map; each operation holds one shard's write lock for a lookup, an
// insert or a removal only (never across a handshake step, a send or an await).

#include "src/runtime/oneshot.hpp"
#include "wire/src/crypto/crypto_error.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qel::mesh {

// What a finished dial yields: the session keys and the hop count of the reply's route header
// (0 when the reply came straight from the responder).
struct HandshakeOutcome {
  wire::SessionKeys keys;
  uint8_t hops = 0;
};

// A dial that gave way: while it waited, this node answered the peer's own first message, and the
// session of that handshake (`session_id`, installed here) is the one the pair shares.
struct GaveWay {
  uint64_t session_id = 0;
  friend bool operator==(const GaveWay&, const GaveWay&) = default;
};

// A dial ended early because it cannot complete: the peer now announces another Noise key.
struct Superseded {};

// How a dial that did not fail ends.
using DialEnd = std::variant<HandshakeOutcome, GaveWay>;
// What reaches a waiting dial.
using HandshakeReply = Result<std::variant<HandshakeOutcome, GaveWay, Superseded>, wire::CryptoError>;

using StaticKey = std::array<uint8_t, 32>;

// What a dial is, beside whom it dials.
struct DialTraits {
  bool outranks = true;   // a first message of the peer waits for it (on the lower node)
  bool way_back = false;  // a redial of the way back (ended early when the peer announces another key)
  bool told = false;      // an operator's connect: it ends a dial that may not complete (below)
};

struct PendingHandshake {
  wire::NoiseHandshake state;  // after the first message was written
  runtime::oneshot::Sender<HandshakeReply> reply;
  uint64_t peer = 0;     // the node id dialled
  uint64_t attempt = 0;  // this registration's number
  std::optional<StaticKey> peer_static;  // the Noise key the dial authenticates the peer by
  DialTraits traits;
};

// The dial key of a node id: its low 32 bits.
constexpr uint64_t handshake_key(uint64_t node_id) noexcept { return node_id & 0xFFFF'FFFFull; }

class InFlightHandshakes {
 public:
  // A copy of a dial's state to read a supposed reply with.
  struct Peek {
    wire::NoiseHandshake state;
    uint64_t peer = 0;
    uint64_t attempt = 0;
  };

  // Registers a dial of `peer` (with `peer_static`, when given, the key it dials with) unless one
  // runs under its key (a told dial ends one of the peer that outranks nothing and dials another
  // key, and takes its place); its attempt number, or nothing.
  std::optional<uint64_t> register_dial(uint64_t peer, wire::NoiseHandshake state,
                                        runtime::oneshot::Sender<HandshakeReply> reply,
                                        std::optional<StaticKey> peer_static = std::nullopt, DialTraits traits = {});
  // The Noise key a registered dial of exactly `peer` authenticates it by, when it named one.
  std::optional<StaticKey> dial_key(uint64_t peer) const;
  // The state of the dial under `key`, copied, or nothing.
  std::optional<Peek> peek(uint64_t key) const;
  // Takes out the dial under `key` when it is still attempt `attempt`.
  std::optional<PendingHandshake> take(uint64_t key, uint64_t attempt);
  // Removes the dial under `key` when it is still attempt `attempt`; whether it did.
  bool remove(uint64_t key, uint64_t attempt);
  // Whether a dial of exactly `peer` is registered, or a connect to it holds its mark.
  bool dialling(uint64_t peer) const;
  // Whether a registered dial of exactly `peer`, or a connect's mark on it, outranks a first
  // message of the peer.
  bool outranking_dial(uint64_t peer) const;
  // Ends the registered dial of exactly `peer` now with `end` (the dial gave way, or was
  // superseded); whether there was one.
  bool end_dial(uint64_t peer, std::variant<GaveWay, Superseded> end);
  // The way-back redials registered now: each peer with the key it dials.
  std::vector<std::pair<uint64_t, std::optional<StaticKey>>> way_back_dials() const;
  size_t size() const { return map_.size(); }

  // A connect's mark on `peer`, from before its dial until after its install (the dial's own entry
  // leaves when its reply is read). Counted: two connects to one peer each hold one.
  void mark_connect(uint64_t peer, bool outranks = true);
  void unmark_connect(uint64_t peer, bool outranks = true);

 private:
  struct Marks {
    uint32_t all = 0;
    uint32_t outranking = 0;
  };
  wire::ShardedMap<uint64_t, PendingHandshake> map_;
  wire::ShardedMap<uint64_t, Marks> connects_;  // peer -> connects holding its mark
  std::atomic<uint64_t> next_attempt_{1};
};

// Holds a connect's mark on its peer while it lives; `outranks`: whether the lower node answers no
// first message of the peer meanwhile.
class ConnectMark {
 public:
  ConnectMark(std::shared_ptr<InFlightHandshakes> map, uint64_t peer, bool outranks = true)
      : map_(std::move(map)), peer_(peer), outranks_(outranks) {
    map_->mark_connect(peer_, outranks_);
  }
  ConnectMark(const ConnectMark&) = delete;
  ConnectMark& operator=(const ConnectMark&) = delete;
  ~ConnectMark() { map_->unmark_connect(peer_, outranks_); }

 private:
  std::shared_ptr<InFlightHandshakes> map_;
  uint64_t peer_;
  bool outranks_;
};

// Owned by a running dial from its registration on: releasing it (on every way out, an abort
// included) closes the reply channel's receiving end and removes the dial's own entry.
class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<InFlightHandshakes> map, uint64_t key, uint64_t attempt,
                runtime::oneshot::Receiver<HandshakeReply> reply)
      : map_(std::move(map)), key_(key), attempt_(attempt), reply_(std::move(reply)) {}
  InFlightGuard(InFlightGuard&& other) noexcept = default;  // the moved-from guard does nothing
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard();

  runtime::oneshot::Receiver<HandshakeReply>& reply() { return *reply_; }
  // Removes the dial's entry now; whether it was still there (a reply read meanwhile took it).
  bool remove_entry() { return map_ && map_->remove(key_, attempt_); }

 private:
  std::shared_ptr<InFlightHandshakes> map_;
  uint64_t key_;
  uint64_t attempt_;
  std::optional<runtime::oneshot::Receiver<HandshakeReply>> reply_;
};

}  // namespace qel::mesh
