/*
 * Implements the loopback proxy. `open` binds two sockets and spawns one forwarding coroutine per
 * direction. Each loop receives a datagram, asks the hook for a verdict, and records the datagram
 * as captured (and as held). It then delivers, drops, duplicates, schedules or keeps the datagram.
 * Lists and the hook sit under mu_, forward counts are atomics, and `close` aborts the loops and,
 * off the runtime's workers, waits for them.
 */
#include "tests/support/link_proxy.hpp"

#include "src/runtime/time.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/udp_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace qel::test {

std::shared_ptr<LinkProxy> LinkProxy::open(runtime::Runtime& rt, const wire::SocketAddr& a, const wire::SocketAddr& b) {
  // Built with `new` because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<LinkProxy> p(new LinkProxy());
  p->a_ = a;
  p->b_ = b;
  p->rt_ = &rt;
  auto fa = adapter::Transport::bind(rt.io_context(), loopback_v4());
  auto fb = adapter::Transport::bind(rt.io_context(), loopback_v4());
  if (!fa || !fb) bug("link proxy: no loopback socket");
  p->facing_a_ = std::move(*fa);
  p->facing_b_ = std::move(*fb);
  // tasks_ is written under mu_, like every other access to it.
  std::lock_guard lock(p->mu_);
  // `p` converts to the loop's weak_ptr, so the loops never keep the proxy alive.
  p->tasks_.push_back(rt.spawn(forward_loop(p, p->facing_a_, LinkDirection::AtoB)));
  p->tasks_.push_back(rt.spawn(forward_loop(p, p->facing_b_, LinkDirection::BtoA)));
  return p;
}

LinkProxy::~LinkProxy() { close(); }

const wire::SocketAddr& LinkProxy::facing_a() const { return facing_a_->local_addr(); }
const wire::SocketAddr& LinkProxy::facing_b() const { return facing_b_->local_addr(); }

void LinkProxy::set_hook(LinkHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void LinkProxy::deliver(LinkDirection d, std::span<const uint8_t> bytes) {
  // Counted before the send, so whoever has received the datagram also sees it counted.
  if (d == LinkDirection::AtoB) {
    forwarded_ab_.fetch_add(1);
    (void)facing_b_->send_now(bytes, wire::PeerAddr::direct(b_));
  } else {
    forwarded_ba_.fetch_add(1);
    (void)facing_a_->send_now(bytes, wire::PeerAddr::direct(a_));
  }
}

asio::awaitable<void> LinkProxy::deliver_later(std::weak_ptr<LinkProxy> proxy, LinkDirection d,
                                               std::vector<uint8_t> bytes, Nanos delay) {
  co_await runtime::sleep(delay);
  // A delay that outlasts the proxy delivers nothing.
  if (auto p = proxy.lock()) p->deliver(d, bytes);
}

asio::awaitable<void> LinkProxy::forward_loop(std::weak_ptr<LinkProxy> weak,
                                              std::shared_ptr<adapter::Transport> socket, LinkDirection d) {
  // Holds the proxy only weakly between datagrams, so releasing the proxy ends the loop.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = socket->recv_now(buf);
    if (!got) {
      // On EAGAIN or EWOULDBLOCK the loop waits until the socket is readable. Any other error
      // loops straight back to another receive.
      if (got.error().os_error == EAGAIN || got.error().os_error == EWOULDBLOCK) co_await adapter::wait_readable(socket);
      continue;
    }
    // The strong reference lasts only for this iteration. It is dropped before the next receive.
    std::shared_ptr<LinkProxy> self = weak.lock();
    if (!self) co_return;
    const std::span<const uint8_t> bytes(buf.data(), got->len);
    LinkHook hook;
    {
      std::lock_guard lock(self->mu_);
      // The hook is copied out so it runs with the lock released. It can then call set_hook or
      // other locking methods without deadlocking.
      hook = self->hook_;
    }
    const LinkVerdict v = hook ? hook(d, bytes) : LinkVerdict::pass();
    {
      // A datagram is counted as captured together with being held, so whoever has seen the count
      // finds every held datagram among it in the held list.
      std::lock_guard lock(self->mu_);
      self->captured_.push_back(LinkDatagram{d, {bytes.begin(), bytes.end()}});
      if (v.kind == LinkVerdict::Kind::Hold) self->held_.push_back(LinkDatagram{d, {bytes.begin(), bytes.end()}});
    }
    switch (v.kind) {
      case LinkVerdict::Kind::Pass:
        self->deliver(d, bytes);
        break;
      case LinkVerdict::Kind::Drop:
        break;
      case LinkVerdict::Kind::Duplicate:
        self->deliver(d, bytes);
        self->deliver(d, bytes);
        break;
      case LinkVerdict::Kind::Delay:
        // The bytes are copied because `buf` is reused for the next datagram before the delayed
        // send runs.
        runtime::spawn_detached(deliver_later(weak, d, std::vector<uint8_t>(bytes.begin(), bytes.end()), v.delay));
        break;
      case LinkVerdict::Kind::Hold:
        break;
    }
  }
}

size_t LinkProxy::release_held(bool reversed) {
  std::vector<LinkDatagram> held;
  {
    std::lock_guard lock(mu_);
    // Swapping lets delivery run without the lock. Datagrams held during the release wait for the
    // next call.
    held.swap(held_);
  }
  // For example, held d1, d2, d3 go out as d3, d2, d1.
  if (reversed) std::reverse(held.begin(), held.end());
  for (const LinkDatagram& h : held) deliver(h.direction, h.bytes);
  return held.size();
}

size_t LinkProxy::held_count() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::vector<LinkDatagram> LinkProxy::captured() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it while the loops keep appending.
  return captured_;
}

size_t LinkProxy::captured_count() const {
  std::lock_guard lock(mu_);
  return captured_.size();
}

void LinkProxy::clear_captured() {
  std::lock_guard lock(mu_);
  captured_.clear();
}

uint64_t LinkProxy::forwarded(LinkDirection d) const {
  return d == LinkDirection::AtoB ? forwarded_ab_.load() : forwarded_ba_.load();
}

void LinkProxy::close() {
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(mu_);
    // The swap empties tasks_, so a second close, such as the destructor's, aborts and waits on
    // nothing.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.abort();
  // A loop part-way through a datagram finishes it before the abort takes. A loop that drops the
  // last reference closes the proxy on its own worker, and must not wait for itself.
  if (rt_->on_own_worker()) return;
  // Finished handles show that each loop has left its current datagram, so nothing is forwarded
  // after this returns.
  const bool ended = wait_until([&] {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.is_finished(); });
  });
  if (!ended) bug("link proxy: a forwarding loop did not end");
}

}  // namespace qel::test
