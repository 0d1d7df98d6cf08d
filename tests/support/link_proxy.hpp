#pragma once
// A loopback link between two nodes that tests can disturb: two sockets on 127.0.0.1, one facing
// each node. Node A sends to `facing_a()` (B as A sees it) and the proxy passes the datagram on
// from `facing_b()` to B's real address, so B sees it come from `facing_b()` (A as B sees it); the
// other direction mirrors this. Every datagram that crosses is captured and shown to the hook,
// which passes, drops, duplicates, delays (by the runtime's clock: advance the manual clock to
// release it) or holds it (released, in order or reversed, by `release_held`).
//
// The forwarding runs as two tasks of the given runtime; `close` (or the destructor) ends them, and
// called off the runtime's workers waits until they have, so nothing crosses the link after it.
// The runtime outlives the proxy. Thread-safe.

#include "src/adapter/qel/transport.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/socket_addr.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qel::test {

enum class LinkDirection : uint8_t { AtoB, BtoA };

struct LinkVerdict {
  enum class Kind : uint8_t { Pass, Drop, Duplicate, Delay, Hold };
  Kind kind = Kind::Pass;
  Nanos delay{0};

  static LinkVerdict pass() { return {}; }
  static LinkVerdict drop() { return {Kind::Drop, Nanos{0}}; }
  static LinkVerdict duplicate() { return {Kind::Duplicate, Nanos{0}}; }
  static LinkVerdict delay_by(Nanos d) { return {Kind::Delay, d}; }
  static LinkVerdict hold() { return {Kind::Hold, Nanos{0}}; }
};

// Called on a runtime worker for every datagram, with the proxy's lock released.
using LinkHook = std::function<LinkVerdict(LinkDirection, std::span<const uint8_t>)>;

struct LinkDatagram {
  LinkDirection direction;
  std::vector<uint8_t> bytes;
};

class LinkProxy : public std::enable_shared_from_this<LinkProxy> {
 public:
  // A link between the nodes listening at `a` and `b`.
  static std::shared_ptr<LinkProxy> open(runtime::Runtime& rt, const wire::SocketAddr& a, const wire::SocketAddr& b);
  ~LinkProxy();

  // Where node A sends to reach B, and where B's datagrams from A come from (and the reverse).
  const wire::SocketAddr& facing_a() const;
  const wire::SocketAddr& facing_b() const;

  void set_hook(LinkHook hook);
  // Sends every held datagram on, oldest first or (reversed) newest first; returns how many.
  size_t release_held(bool reversed = false);
  // Datagrams held now and not yet released.
  size_t held_count() const;

  std::vector<LinkDatagram> captured() const;
  size_t captured_count() const;
  void clear_captured();
  // Datagrams sent on in each direction (duplicates counted twice).
  uint64_t forwarded(LinkDirection d) const;

  void close();

 private:
  LinkProxy() = default;
  // Takes the proxy weakly and touches it only while it holds it: the loop may first run after the
  // proxy is gone.
  static asio::awaitable<void> forward_loop(std::weak_ptr<LinkProxy> weak, std::shared_ptr<adapter::Transport> socket,
                                            LinkDirection d);
  static asio::awaitable<void> deliver_later(std::weak_ptr<LinkProxy> proxy, LinkDirection d, std::vector<uint8_t> bytes,
                                             Nanos delay);
  void deliver(LinkDirection d, std::span<const uint8_t> bytes);

  mutable std::mutex mu_;
  std::shared_ptr<adapter::Transport> facing_a_;
  std::shared_ptr<adapter::Transport> facing_b_;
  wire::SocketAddr a_;
  wire::SocketAddr b_;
  LinkHook hook_;                       // guarded by mu_
  std::vector<LinkDatagram> captured_;  // guarded by mu_
  std::vector<LinkDatagram> held_;      // guarded by mu_
  std::atomic<uint64_t> forwarded_ab_{0};
  std::atomic<uint64_t> forwarded_ba_{0};
  std::vector<runtime::JoinHandle<void>> tasks_;  // guarded by mu_
  runtime::Runtime* rt_ = nullptr;
};

}  // namespace qel::test
