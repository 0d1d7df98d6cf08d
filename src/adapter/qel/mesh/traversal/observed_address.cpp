/*
 * Finds out where peers see this node from and what kind of NAT that implies. A probe puts a
 * oneshot reply channel in the per-peer pending map, sends an empty event and waits. The handler
 * answers other nodes' empty events with their session address and hands 19-byte replies to the
 * sender's pending probe. `classify_nat` probes every session peer at once under one deadline,
 * reduces the answers to a class, and under the NAT update lock stores that class and the last
 * answer as the reflexive address.
 */
#include "src/adapter/qel/mesh/traversal/observed_address.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/traversal/control_send.hpp"
#include "src/adapter/qel/mesh/traversal/pending_entries.hpp"
#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace qel::mesh {

namespace {

using ProbeResult = Result<wire::SocketAddr, ProbeError>;

ProbeResult probe_failed(ProbeError::Kind kind, std::string detail = {}) {
  return ProbeResult(Err{ProbeError{kind, std::move(detail)}});
}

// Whatever ends the probe (its reply, a failure, an abort of the cycle), its entry goes.
struct ProbeEntryGuard {
  PendingProbeMap& probes;
  uint64_t peer;
  uint64_t request_id;
  // Removes the entry only while its request id is still this probe's, so an older probe ending
  // late never removes the entry of the newer probe that displaced it.
  ~ProbeEntryGuard() {
    (void)take_entry_if(probes, peer, [&](const PendingProbe& p) { return p.request_id == request_id; });
  }
};

// Clears the classifying flag on every return after this cycle won it; the release store pairs
// with the acq_rel exchange that lets the next cycle start.
struct ClearOnExit {
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag.store(false, std::memory_order_release); }
};

bool is_unspecified(const wire::SocketAddr& a) {
  const std::span<const uint8_t> ip = a.ip();
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

class ObservedAddressHandler final : public InboundHandler {
 public:
  explicit ObservedAddressHandler(NatContext ctx) : ctx_(std::move(ctx)) {}

  // A sender of 0 is skipped. Each event is told apart by length: empty is a probe to answer,
  // exactly kWireSocketAddrLen bytes is a reply, and any other length is dropped.
  void handle(const InboundMessage& message, const PacketContext&) override {
    if (message.sender == 0) return;
    for (const wire::SharedBytes& event : message.events) {
      if (event.empty()) {
        answer_probe(message.sender);
      } else if (event.size() == kWireSocketAddrLen) {
        take_reply(message.sender, event.data());
      }
    }
  }

 private:
  // The session and route address are copied out under the table's read lock and the send happens
  // after it. The reply carries the route's socket address, the address this node receives the
  // sender's packets from.
  void answer_probe(uint64_t sender) const {
    std::shared_ptr<wire::PeerSession> session;
    std::optional<wire::PeerAddr> addr;
    ctx_.sessions.table->with_read(sender, [&](const SessionTableEntry& e) {
      session = e.session;
      addr = e.route.addr;
    });
    if (!session || addr->is_relay() || ctx_.addresses.blocked->contains(*addr)) return;
    spawn_control_send(std::move(session), ctx_.transport, kObservedAddressSubprotocol,
                       encode_observed_address(addr->socket_addr()), *addr);
  }

  // A reply that fails to decode is dropped. Any pending probe of the sender is taken whatever its
  // request id, because replies carry none; with no pending probe the reply is ignored.
  void take_reply(uint64_t sender, const uint8_t* field) const {
    const std::optional<wire::SocketAddr> observed = load_wire_socket_addr(field);
    if (!observed) return;
    std::optional<PendingProbe> taken = take_entry_if(*ctx_.nat.probes, sender, [](const PendingProbe&) { return true; });
    if (taken) (void)std::move(taken->reply).send(*observed);  // a waiter gone away is no error
  }

  NatContext ctx_;
};

}  // namespace

std::string ProbeError::text() const {
  switch (kind) {
    case Kind::NoSocketAddress: return "peer has no socket address";
    case Kind::SendFailed: return fmt::format("probe send failed: {}", detail);
    case Kind::Displaced: return "probe displaced by a newer one";
    case Kind::TimedOut: return "no probe reply";
  }
  return "probe failed";
}

// The entry is registered before the send, so a reply that arrives before the wait begins still
// finds it. A closed channel means the entry was replaced, which is reported as Displaced.
asio::awaitable<Result<wire::SocketAddr, ProbeError>> probe_observed_address(NatContext ctx, uint64_t peer) {
  const std::optional<wire::PeerAddr> addr = ctx.addresses.peer_addrs->get(peer);
  if (!addr || addr->is_relay()) co_return probe_failed(ProbeError::Kind::NoSocketAddress);

  auto [reply, waiter] = runtime::oneshot::channel<wire::SocketAddr>();
  const uint64_t request_id = ctx.nat.probe_counter->fetch_add(1, std::memory_order_acq_rel);
  // A probe already waiting for this peer leaves; its waiter sees the channel closed.
  (void)replace_entry(*ctx.nat.probes, peer, PendingProbe{request_id, std::move(reply)});
  const ProbeEntryGuard entry{*ctx.nat.probes, peer, request_id};

  auto sent = co_await send_subprotocol_to_addr(ctx.send_refs(), ctx.transport, addr->socket_addr(),
                                                kObservedAddressSubprotocol, {});
  if (!sent) co_return probe_failed(ProbeError::Kind::SendFailed, sent.error().text());

  auto answered = co_await runtime::timeout(waiter.recv(), kProbeReplyTimeout);
  if (!answered) co_return probe_failed(ProbeError::Kind::TimedOut);
  if (!*answered) co_return probe_failed(ProbeError::Kind::Displaced);
  co_return ProbeResult(std::move(**answered));
}

NatClass classify_observations(const wire::SocketAddr& bound, const std::vector<wire::SocketAddr>& observed) {
  if (observed.size() < 2) return NatClass::Unknown;
  const bool any_ip = is_unspecified(bound);
  for (const wire::SocketAddr& seen : observed) {
    if (any_ip ? seen.port() == bound.port() : seen.port() == bound.port() && same_host(seen, bound)) {
      return NatClass::Open;
    }
  }
  const uint16_t port = observed.front().port();
  for (const wire::SocketAddr& seen : observed) {
    if (seen.port() != port) return NatClass::Symmetric;
  }
  return NatClass::Cone;
}

asio::awaitable<void> classify_nat(NatContext ctx) {
  // When a cycle is already running, this returns before the guard exists, so the running cycle's
  // flag stays set.
  if (ctx.nat.classifying->exchange(true, std::memory_order_acq_rel)) co_return;
  const ClearOnExit running{*ctx.nat.classifying};
  if (ctx.nat.has_static_addr()) co_return;

  std::vector<uint64_t> candidates;
  ctx.sessions.table->for_each(
      [&](const SessionTable::Key& k, const SessionTableEntry&) { candidates.push_back(k.id); });
  if (candidates.size() < 2) co_return;

  const wire::SocketAddr bound = ctx.transport->local_addr();
  // One deadline covers the whole cycle; each join below waits only for what is left of it.
  const MonoTime deadline = deadline_after(runtime::Runtime::current().clock().now(), kClassifyDeadline);

  std::vector<runtime::JoinHandle<Result<wire::SocketAddr, ProbeError>>> probes;
  probes.reserve(candidates.size());
  for (uint64_t peer : candidates) probes.push_back(runtime::spawn(probe_observed_address(ctx, peer)));

  // The answers by peer, in candidate order; the last one is the address the node publishes.
  std::vector<std::pair<uint64_t, wire::SocketAddr>> answers;
  std::optional<wire::SocketAddr> last;
  for (size_t i = 0; i < probes.size(); ++i) {
    const MonoTime now = runtime::Runtime::current().clock().now();
    const Nanos left = deadline > now ? deadline - now : Nanos{0};
    auto joined = co_await probes[i].join_timeout(left);
    // Passing the deadline aborts this probe and every later one and leaves the class and the
    // reflexive address untouched. Other join failures and probe errors only skip that peer.
    if (!joined && joined.error().kind == runtime::JoinError::Kind::TimedOut) {
      for (size_t j = i; j < probes.size(); ++j) probes[j].abort();  // the cycle is abandoned
      co_return;
    }
    if (!joined || !*joined) continue;
    const wire::SocketAddr seen = **joined;
    // If a peer id occurs twice among the candidates, its later answer overwrites the earlier one,
    // so each peer counts once.
    auto same = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.first == candidates[i]; });
    if (same != answers.end()) {
      same->second = seen;
    } else {
      answers.emplace_back(candidates[i], seen);
    }
    last = seen;
  }
  if (answers.size() < 2) co_return;

  std::vector<wire::SocketAddr> observed;
  observed.reserve(answers.size());
  for (const auto& a : answers) observed.push_back(a.second);
  const NatClass cls = classify_observations(bound, observed);

  wire::MutexLock lock(*ctx.nat.update_lock);
  // Checked again under the lock because a static address may have been set while the probes ran;
  // it then wins over the classification.
  if (ctx.nat.has_static_addr()) co_return;
  set_nat_class(ctx.nat, *ctx.reconnect, cls);
  ctx.nat.reflex_addr->store(std::make_shared<const wire::SocketAddr>(*last));
}

void set_nat_class(const NatTables& nat, ReconnectTable& reconnect, NatClass cls) {
  // The exchange returns the old class, so backoff is reset only on a real change: Cone followed
  // by Cone resets nothing.
  const uint8_t old = nat.nat_class->exchange(static_cast<uint8_t>(cls), std::memory_order_acq_rel);
  if (old != static_cast<uint8_t>(cls)) reconnect.reset_all();
}

std::shared_ptr<InboundHandler> observed_address_handler(NatContext ctx) {
  return std::make_shared<ObservedAddressHandler>(std::move(ctx));
}

}  // namespace qel::mesh
