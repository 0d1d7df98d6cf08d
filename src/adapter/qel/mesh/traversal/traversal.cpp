/*
 * Runs the three traversal roles through one handler that decodes each event and dispatches it by
 * message type. Pending requests and confirmations sit in shared maps keyed by target.
 * `request_punch` fills them, and the handler or `request_punch`'s own cleanup empties them,
 * matching by introducer and, for refusals, by request id. A punch is two detached tasks: one
 * fires punch packets on a schedule, and the other waits on the punch-waiter channel and confirms
 * through the introducer. Per-peer rate windows and an atomic in-flight count limit the work that
 * introducers and targets take on.
 */
#include "src/adapter/qel/mesh/traversal/traversal.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "src/adapter/qel/mesh/traversal/control_send.hpp"
#include "src/adapter/qel/mesh/traversal/pending_entries.hpp"
#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/saturating.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel::mesh {

namespace {

// Milliseconds since the Unix epoch, or nothing before it.
std::optional<uint64_t> wall_millis(WallTime t) {
  // Whole milliseconds, truncated toward zero; a negative count is a time before the epoch.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (since < 0) return std::nullopt;
  return static_cast<uint64_t>(since);
}

// Shots go at the absolute times start+delay, then 100 ms and 250 ms later; with a 500 ms delay
// that is 500, 600 and 750 ms after start. Repeats stop 5 s after start, so a delay at its 5 s cap
// leaves only the three timed shots.
asio::awaitable<void> punch_task(MonoTime start, Nanos delay, wire::SharedBytes datagram, wire::PeerAddr to,
                                 std::shared_ptr<adapter::Transport> transport) {
  for (Nanos offset : kPunchShotOffsets) {
    co_await runtime::sleep_until(start + delay + offset);
    (void)co_await transport->send_to(datagram, to);  // a lost shot is covered by the next
  }
  runtime::Interval repeat(kPunchRepeat);
  for (;;) {
    if (runtime::Runtime::current().clock().now() - start >= kPunchWindow) co_return;
    co_await repeat.tick();
    (void)co_await transport->send_to(datagram, to);
  }
}

// The target's slot is held for the whole wait, so the in-flight count covers the punch until it
// is heard or the window ends. On timeout the waiter for this address is removed.
asio::awaitable<void> punch_confirm_task(std::optional<PunchSlot> slot,
                                         runtime::oneshot::Receiver<PunchReply> heard, wire::PeerAddr from,
                                         std::shared_ptr<PunchWaiterTable> waiters,
                                         std::shared_ptr<wire::PeerSession> introducer, wire::PeerAddr introducer_addr,
                                         std::shared_ptr<adapter::Transport> transport, uint64_t peer, uint64_t self) {
  auto got = co_await runtime::timeout(heard.recv(), kPunchWindow);
  if (!got) {
    waiters->remove(from);
    co_return;
  }
  if (!*got) co_return;  // a newer punch to the same address took the waiter
  co_await control_send(std::move(introducer), std::move(transport), kTraversalSubprotocol,
                        encode_traversal_message(PunchConfirmation{self, peer, 0}), introducer_addr);
  slot.reset();
}

class TraversalHandler final : public InboundHandler {
 public:
  explicit TraversalHandler(TraversalContext ctx) : ctx_(std::move(ctx)) {}

  void handle(const InboundMessage& message, const PacketContext&) override {
    if (message.sender == 0) return;
    for (const wire::SharedBytes& event : message.events) {
      auto decoded = decode_traversal_message(event.span());
      if (!decoded) continue;
      std::visit([&](const auto& m) { on(message.sender, m); }, *decoded);
    }
  }

 private:
  // This node is the introducer.
  void on(uint64_t requester, const PunchRequest& request) const {
    // A requester without a session is dropped with no refusal, since there is no session to
    // answer on.
    std::optional<SessionTableEntry> from = ctx_.sessions.table->get(requester);
    if (!from) return;
    // The refusal carries the target and request id so that `request_punch` can match it to its
    // pending request.
    const auto refuse = [&](RefusalReason reason) {
      ctx_.traversal.counters->refusals_sent.fetch_add(1, std::memory_order_relaxed);
      spawn_control_send(from->session, ctx_.transport, kTraversalSubprotocol,
                         encode_traversal_message(PunchRefusal{request.target, request.request_id, reason}),
                         from->route.addr);
    };
    // A request that passes the rate check is counted even if a later check refuses it.
    if (!traversal_rate_allow(*ctx_.traversal.request_windows, requester, kTraversalRateWindow, kMaxRequestsPerWindow,
                              ctx_.clock->now())) {
      return refuse(RefusalReason::OverRate);
    }
    const std::optional<wire::SocketAddr> target_addr = ctx_.announcements->get()->peer_announced_addr(request.target);
    if (!target_addr) return refuse(RefusalReason::NoAnnouncedAddr);
    // The requester must reach this node directly, and its reported public address must have the
    // host this node sees it from; the port may differ.
    if (from->route.is_relayed() || from->route.addr.is_relay() ||
        !same_host(from->route.addr.socket_addr(), request.public_addr)) {
      return refuse(RefusalReason::AddressMismatch);
    }
    // A wall clock before the epoch drops the request silently. Example: now 1,000,000 ms gives a
    // punch time of 1,000,500 ms; saturating_add keeps an extreme clock from wrapping.
    const std::optional<uint64_t> now_ms = wall_millis(ctx_.clock->wall());
    if (!now_ms) return;
    const uint64_t punch_time =
        wire::saturating_add(*now_ms, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kPunchLead).count()));
    const Introduction to_requester{request.target, *target_addr, punch_time};
    const Introduction to_target{requester, request.public_addr, punch_time};
    // A missing target session is refused, but a blocked address on either side drops the request
    // with no reply at all.
    std::optional<SessionTableEntry> target = ctx_.sessions.table->get(request.target);
    if (!target) return refuse(RefusalReason::NoTargetSession);
    if (ctx_.addresses.blocked->contains(from->route.addr) || ctx_.addresses.blocked->contains(target->route.addr)) {
      return;
    }
    ctx_.traversal.counters->introductions_sent.fetch_add(1, std::memory_order_relaxed);
    spawn_control_send(from->session, ctx_.transport, kTraversalSubprotocol, encode_traversal_message(to_requester),
                       from->route.addr);
    spawn_control_send(target->session, ctx_.transport, kTraversalSubprotocol, encode_traversal_message(to_target),
                       target->route.addr);
  }

  // This node is the requester (it asked this introducer) or the target (unsolicited).
  void on(uint64_t introducer, const Introduction& intro) const {
    // A request pending through this very introducer makes this node the requester; the request id
    // is not checked here.
    std::optional<PendingTraversal> asked = take_entry_if(
        *ctx_.traversal.requests, intro.peer, [&](const PendingTraversal& p) { return p.introducer == introducer; });
    if (asked) {
      (void)std::move(asked->reply).send(TraversalAnswer{intro});
      if (!punch_address_believed(ctx_, intro.peer, intro.addr)) {
        ctx_.traversal.counters->punches_refused.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      (void)start_punch(ctx_, introducer, intro, PunchRole::Requester, std::nullopt);
      return;
    }
    // While this node has its own request to that peer pending through another introducer, an
    // unsolicited introduction is ignored rather than taken as target.
    if (ctx_.traversal.requests->with_read(intro.peer, [](const PendingTraversal&) {})) return;
    std::optional<PunchSlot> slot = accept_introduction(ctx_, intro, introducer, ctx_.clock->now());
    if (slot) (void)start_punch(ctx_, introducer, intro, PunchRole::Target, std::move(slot));
  }

  void on(uint64_t sender, const PunchConfirmation& confirmation) const {
    if (confirmation.destination != ctx_.node_id) {
      // Relayed only for the peer that heard the punch itself: anyone else's word is forged.
      if (confirmation.origin != sender) {
        ctx_.traversal.counters->forged_confirmations.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // The confirmation is forwarded unchanged to the destination's session, and dropped when
      // there is none or its address is blocked.
      std::optional<SessionTableEntry> to = ctx_.sessions.table->get(confirmation.destination);
      if (!to || ctx_.addresses.blocked->contains(to->route.addr)) return;
      ctx_.traversal.counters->confirmations_relayed.fetch_add(1, std::memory_order_relaxed);
      spawn_control_send(to->session, ctx_.transport, kTraversalSubprotocol, encode_traversal_message(confirmation),
                         to->route.addr);
      return;
    }
    // Only the confirmation expected with this sender as relay is taken; the reply is rebuilt with
    // this node as the destination.
    std::optional<PendingConfirmation> waiting = take_entry_if(
        *ctx_.traversal.confirmations, confirmation.origin, [&](const PendingConfirmation& p) { return p.relay == sender; });
    if (waiting) (void)std::move(waiting->reply).send(PunchConfirmation{confirmation.origin, ctx_.node_id, confirmation.reserved});
  }

  void on(uint64_t introducer, const PunchRefusal& refusal) const {
    // Matching the request id as well means a refusal of an older, replaced request cannot end the
    // current one.
    std::optional<PendingTraversal> asked =
        take_entry_if(*ctx_.traversal.requests, refusal.target, [&](const PendingTraversal& p) {
          return p.introducer == introducer && p.request_id == refusal.request_id;
        });
    if (asked) (void)std::move(asked->reply).send(TraversalAnswer{refusal.reason});
  }

  TraversalContext ctx_;
};

}  // namespace

wire::SharedBytes punch_packet(uint64_t node_id) {
  // The buffer starts zeroed, so any bytes the layout fields do not write stay zero.
  wire::SharedBytes out = wire::SharedBytes::zeroed(kPunchPacketLen);
  uint8_t* p = out.mutable_span().data();
  PunchPacketLayout::magic.store(p, kPunchMagic);
  PunchPacketLayout::node_id.store(p, node_id);
  PunchPacketLayout::value.store(p, 0);
  return out;
}

// The lambda updates the stored window, or a fresh one that is inserted only when none existed.
// Example with limit 4 and a 10 s window: requests at 0, 1, 2 and 3 s are allowed (count 1 to 4).
// One at 5 s is refused and not counted, and one at 10 s starts a new window with count 1.
bool traversal_rate_allow(RateWindowMap& windows, uint64_t peer, Nanos window, uint32_t limit, MonoTime now) {
  return windows.update(peer, [&](RateWindow* existing, std::optional<RateWindow>& insert) {
    RateWindow fresh{0, now};
    RateWindow& w = existing ? *existing : fresh;
    const Nanos passed = now > w.start ? now - w.start : Nanos{0};
    bool allowed;
    if (passed < window) {
      allowed = w.count < limit;
    } else {
      w = RateWindow{0, now};
      allowed = true;
    }
    if (allowed) ++w.count;
    if (!existing) insert = w;
    return allowed;
  });
}

// An announced address decides alone; when it is present, the session and the book are not
// consulted even if they would match. Only direct addresses qualify, and only the host is
// compared.
bool punch_address_believed(const TraversalContext& ctx, uint64_t peer, const wire::SocketAddr& addr) {
  if (const auto announced = ctx.announcements->get()->peer_announced_addr(peer)) return same_host(*announced, addr);
  if (const auto session = ctx.addresses.peer_addrs->get(peer); session && session->is_direct()) {
    if (same_host(session->socket_addr(), addr)) return true;
  }
  const std::optional<AddressSnapshot> held = ctx.addresses.book->snapshot(peer);
  if (!held) return false;
  for (const std::optional<CandidateView>* c : {&held->primary, &held->secondary}) {
    if (*c && (*c)->address.is_direct() && same_host((*c)->address.socket_addr(), addr)) return true;
  }
  return false;
}

std::optional<PunchSlot> accept_introduction(const TraversalContext& ctx, const Introduction& intro,
                                             uint64_t introducer, MonoTime now) {
  TraversalCounters& counters = *ctx.traversal.counters;
  // An unbelieved address counts as both a refused punch and a refused introduction, and it is
  // rejected before it can use the introducer's rate window.
  if (!punch_address_believed(ctx, intro.peer, intro.addr)) {
    counters.punches_refused.fetch_add(1, std::memory_order_relaxed);
    counters.introductions_refused.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (!traversal_rate_allow(*ctx.traversal.introduction_windows, introducer, kTraversalRateWindow,
                            kMaxIntroductionsPerWindow, now)) {
    counters.introductions_refused.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // The compare-and-swap reserves a slot only while fewer than 8 are in flight. On a lost race
  // `current` is reloaded and the limit checked again, so concurrent introductions cannot push the
  // count past 8.
  std::atomic<uint64_t>& in_flight = *ctx.traversal.punches_in_flight;
  uint64_t current = in_flight.load(std::memory_order_acquire);
  do {
    if (current >= kMaxTargetPunches) {
      counters.introductions_refused.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  } while (!in_flight.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return PunchSlot(ctx.traversal.punches_in_flight);
}

bool start_punch(const TraversalContext& ctx, uint64_t introducer, const Introduction& intro, PunchRole,
                 std::optional<PunchSlot> slot) {
  // The introducer's session must still exist, because the confirmation goes back through it.
  std::optional<SessionTableEntry> via = ctx.sessions.table->get(introducer);
  if (!via) return false;
  const wire::PeerAddr peer_addr = wire::PeerAddr::direct(intro.addr);
  if (ctx.addresses.blocked->contains(via->route.addr) || ctx.addresses.blocked->contains(peer_addr)) return false;

  auto [heard, waiter] = runtime::oneshot::channel<PunchReply>();
  ctx.punch_waiters->wait_for(peer_addr, intro.peer, std::move(heard));

  // Example: a punch time of 1,000,500 ms and a local now of 1,000,200 ms give a 300 ms delay. A
  // punch time already passed gives 0, and 5 s or more is capped at kPunchWindow. A clock before
  // the epoch reads as 0, which hits the cap.
  const uint64_t now_ms = wall_millis(ctx.clock->wall()).value_or(0);
  const uint64_t ahead_ms = intro.punch_time_ms > now_ms ? intro.punch_time_ms - now_ms : 0;
  const Nanos delay = ahead_ms >= static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kPunchWindow).count())
                          ? kPunchWindow
                          : Nanos{std::chrono::milliseconds(ahead_ms)};

  ctx.traversal.counters->punches_started.fetch_add(1, std::memory_order_relaxed);
  const MonoTime start = runtime::Runtime::current().clock().now();
  runtime::spawn_detached(punch_task(start, delay, punch_packet(ctx.node_id), peer_addr, ctx.transport));
  runtime::spawn_detached(punch_confirm_task(std::move(slot), std::move(waiter), peer_addr, ctx.punch_waiters,
                                             via->session, via->route.addr, ctx.transport, intro.peer, ctx.node_id));
  return true;
}

std::shared_ptr<InboundHandler> traversal_handler(TraversalContext ctx) {
  return std::make_shared<TraversalHandler>(std::move(ctx));
}

asio::awaitable<PunchOutcome> request_punch(TraversalContext ctx, uint64_t introducer, uint64_t target,
                                            wire::SocketAddr public_addr, Nanos answer_timeout) {
  // Both entries are keyed by target and replace any earlier ones, so an older request to the same
  // target sees its channels close.
  const uint32_t request_id = ctx.traversal.next_request_id->fetch_add(1, std::memory_order_acq_rel);
  auto [answer_tx, answer_rx] = runtime::oneshot::channel<TraversalAnswer>();
  auto [confirm_tx, confirm_rx] = runtime::oneshot::channel<PunchConfirmation>();
  (void)replace_entry(*ctx.traversal.requests, target, PendingTraversal{introducer, request_id, std::move(answer_tx)});
  (void)replace_entry(*ctx.traversal.confirmations, target, PendingConfirmation{introducer, std::move(confirm_tx)});
  // `forget_request` matches introducer and request id, while `forget_confirmation` matches the
  // introducer only.
  const auto forget_request = [&] {
    (void)take_entry_if(*ctx.traversal.requests, target, [&](const PendingTraversal& p) {
      return p.introducer == introducer && p.request_id == request_id;
    });
  };
  const auto forget_confirmation = [&] {
    (void)take_entry_if(*ctx.traversal.confirmations, target,
                  [&](const PendingConfirmation& p) { return p.relay == introducer; });
  };

  PunchOutcome out;
  const wire::SharedBytes request = encode_traversal_message(PunchRequest{target, request_id, public_addr});
  auto sent = co_await send_subprotocol(ctx.send_refs(), ctx.transport, introducer, kTraversalSubprotocol,
                                        request.span());
  if (!sent) {
    forget_request();
    forget_confirmation();
    out.kind = PunchOutcome::Kind::SendFailed;
    out.detail = sent.error().text();
    co_return out;
  }
  auto answer = co_await runtime::timeout(answer_rx.recv(), answer_timeout);
  if (!answer || !*answer) {
    forget_request();
    forget_confirmation();
    out.kind = PunchOutcome::Kind::NoAnswer;
    co_return out;
  }
  // The handler already took the request entry when it delivered the refusal, so only the
  // confirmation entry remains to remove.
  if (const RefusalReason* reason = std::get_if<RefusalReason>(&**answer)) {
    forget_confirmation();
    out.kind = PunchOutcome::Kind::Refused;
    out.reason = *reason;
    co_return out;
  }
  out.introduction = std::get<Introduction>(**answer);
  // The wait covers the lead before the punch time plus the punch window: 500 ms + 5 s = 5.5 s.
  auto confirmed = co_await runtime::timeout(confirm_rx.recv(), kPunchLead + kPunchWindow);
  if (!confirmed || !*confirmed) {
    forget_confirmation();
    out.kind = PunchOutcome::Kind::Unconfirmed;
    co_return out;
  }
  out.kind = PunchOutcome::Kind::Confirmed;
  co_return out;
}

}  // namespace qel::mesh
