/*
 * Decides when the node's announcement goes out, and sends it. A decision either sends now or
 * schedules one deferred send. Both paths share the mutex-guarded send state: its `send_epoch`
 * lets a failed refresh restore `last_sent` only when no later send began, and its
 * `deferral_token` lets only the newest deferral act. A send refreshes the stored announcement,
 * then walks the peers one at a time, awaiting each send before the next.
 */
#include "src/adapter/qel/mesh/node/announce_send.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qel::mesh {

// Example: a 3-byte message gives the 5-byte payload {1, 0, m0, m1, m2}.
std::vector<uint8_t> org_message_payload(std::span<const uint8_t> message) {
  std::vector<uint8_t> payload;
  payload.reserve(message.size() + 2);
  payload.push_back(kOrgCapabilityFormat);
  payload.push_back(0);  // hop count: sent by the announcer itself
  payload.insert(payload.end(), message.begin(), message.end());
  return payload;
}

namespace {

// The wall clock as whole Unix seconds, the time each refresh is given.
uint64_t wall_secs(const NodeTables& t) { return identity::unix_seconds(t.clock->wall()); }

// A send that began at `started` as epoch `epoch` and whose refresh gave nothing: `last_sent` goes
// back to `previous` unless another send began since.
void undo_send_start(behavior::AnnounceSendState& s, uint64_t epoch, std::optional<MonoTime> previous) {
  // A different epoch means a later send has already stamped `last_sent`; putting `previous` back
  // would erase that stamp.
  wire::MutexLock lock(s.mu);
  if (s.send_epoch == epoch) s.last_sent = previous;
}

void note_sent(behavior::AnnounceSendState& s, uint64_t service_generation) {
  wire::MutexLock lock(s.mu);
  // max keeps the recorded generation from going back when two sends finish out of order.
  s.sent_service_generation = std::max(s.sent_service_generation, service_generation);
}

}  // namespace

asio::awaitable<SendVerdict> announce_send_decision(AnnounceContext ctx, behavior::AnnounceLock::Guard guard,
                                                    uint64_t service_generation, bool force) {
  const NodeTables& t = *ctx.tables;
  behavior::AnnounceSendState& s = *t.capabilities.local.send;
  const Nanos interval = t.config.announce_ttl_base.to_nanos();
  const MonoTime now = t.clock->now();
  std::optional<MonoTime> previous;
  uint64_t epoch = 0;
  {
    wire::MutexLock lock(s.mu);
    // A clock reading at or before the last send counts as no time elapsed, so `interval -
    // elapsed` never exceeds the interval.
    const Nanos elapsed = s.last_sent && now > *s.last_sent ? now - *s.last_sent : Nanos::zero();
    // Example: with a 10 s interval and the last send 4 s ago, an unforced attempt of an
    // already-sent generation does not send; it defers, 6 s out.
    const bool send_now =
        !s.last_sent || service_generation > s.sent_service_generation || force || elapsed >= interval;
    if (!send_now) {
      if (s.deferral_pending) {
        lock.unlock();
        co_return SendVerdict::Done;  // the scheduled send carries this record; the guard goes here
      }
      s.deferral_pending = true;
      // Each new deferral gets a fresh token. An older deferred task that wakes finds a mismatch
      // and does nothing.
      const uint64_t token = ++s.deferral_token;
      lock.unlock();
      // At shutdown no task is spawned, so the pending flag is cleared again. Left set, it would
      // make every later attempt return Done while waiting for a send that never comes.
      if (!t.loops.shutdown.is_set()) {
        runtime::spawn_detached(announce_task(interval - elapsed, t.loops.shutdown, ctx.node, token));
      } else {
        wire::MutexLock again(s.mu);
        s.deferral_pending = false;
      }
      co_return SendVerdict::Done;
    }
    // `last_sent` is stamped before the send, under the lock, so concurrent attempts see the
    // interval as already begun.
    previous = s.last_sent;
    s.last_sent = now;
    epoch = ++s.send_epoch;
  }
  { behavior::AnnounceLock::Guard released = std::move(guard); }
  std::optional<behavior::RefreshedAnnouncement> refreshed = refresh_local_announcement(ctx, wall_secs(t));
  if (!refreshed) {
    undo_send_start(s, epoch, previous);
    // `last_sent` has been restored, so the next attempt is not held back by a send that never
    // happened.
    co_return SendVerdict::Retry;
  }
  auto shared = std::make_shared<const behavior::RefreshedAnnouncement>(std::move(*refreshed));
  co_await announce_to_all_peers(ctx, shared);
  // The generation is recorded as sent only after every peer has been tried.
  note_sent(s, shared->service_generation);
  co_return SendVerdict::Done;
}

asio::awaitable<void> announce_task(Nanos remaining, runtime::ShutdownSignal shutdown, std::weak_ptr<MeshNode> node,
                                    uint64_t token) {
  {
    auto stop = shutdown.notified();
    if (shutdown.is_set()) co_return;
    auto timer = runtime::sleep(remaining);
    auto woke = co_await runtime::select(std::move(stop), std::move(timer));
    // Index 0 is the shutdown notification; whichever ends first wins the select.
    if (woke.index() == 0) co_return;
  }
  if (shutdown.is_set()) co_return;
  const std::shared_ptr<MeshNode> held = node.lock();
  if (!held) co_return;
  const AnnounceContext ctx = AnnounceContext::of(*held);
  const NodeTables& t = *ctx.tables;
  behavior::AnnounceSendState& s = *t.capabilities.local.send;
  std::optional<MonoTime> previous;
  uint64_t epoch = 0;
  {
    wire::MutexLock lock(s.mu);
    // A cleared flag or a different token means this deferral was superseded or cancelled, so it
    // sends nothing.
    if (!s.deferral_pending || s.deferral_token != token) co_return;
    s.deferral_pending = false;
    previous = s.last_sent;
    s.last_sent = t.clock->now();
    epoch = ++s.send_epoch;
  }
  std::optional<behavior::RefreshedAnnouncement> refreshed = refresh_local_announcement(ctx, wall_secs(t));
  if (refreshed) {
    auto shared = std::make_shared<const behavior::RefreshedAnnouncement>(std::move(*refreshed));
    co_await announce_to_all_peers(ctx, shared);
    note_sent(s, shared->service_generation);
    co_return;
  }
  undo_send_start(s, epoch, previous);
  // The fallback is forced, so the interval cannot defer it once more.
  auto forced = announce(ctx, kReannounceTtl, std::nullopt, true);
  (void)co_await std::move(forced);
}

asio::awaitable<void> announce_to_all_peers(AnnounceContext ctx,
                                            std::shared_ptr<const behavior::RefreshedAnnouncement> refreshed) {
  // The node ids are copied first, so the sends run over a fixed list, whatever sessions come or
  // go while they are awaited.
  std::vector<uint64_t> peers;
  for (const PeerListEntry& e : collect_peer_list(*ctx.tables->sessions.table, std::nullopt)) {
    peers.push_back(e.node_id);
  }
  for (const uint64_t peer : peers) {
    auto sent = send_announcement_to_peer(ctx, peer, refreshed);
    co_await std::move(sent);
  }
}

asio::awaitable<void> send_announcement_to_peer(AnnounceContext ctx, uint64_t peer,
                                                std::shared_ptr<const behavior::RefreshedAnnouncement> refreshed) {
  const SendRefs refs = SendRefs::of(*ctx.tables);
  const std::string& json = refreshed->json;
  // The JSON text is sent as its raw bytes, with no terminator.
  const std::span<const uint8_t> json_bytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  // The outcome of each send is ignored, so one failed send does not stop the organisation
  // messages that follow.
  auto announced = send_subprotocol(refs, ctx.transport, peer, kCapabilityAnnouncementSubprotocol, json_bytes);
  (void)co_await std::move(announced);
  for (const std::vector<uint8_t>& message : refreshed->org_messages) {
    const std::vector<uint8_t> payload = org_message_payload(message);
    auto sealed = send_subprotocol(refs, ctx.transport, peer, kOrgCapabilitySubprotocol, payload);
    (void)co_await std::move(sealed);
  }
}

// Uses the same refresh as a send but touches neither `last_sent` nor the deferral state, so a
// handshake neither delays nor triggers the periodic schedule.
asio::awaitable<void> send_stored_announcement_to_peer(AnnounceContext ctx, uint64_t peer, uint64_t now_secs) {
  std::optional<behavior::RefreshedAnnouncement> refreshed = refresh_local_announcement(ctx, now_secs);
  if (!refreshed) co_return;
  auto shared = std::make_shared<const behavior::RefreshedAnnouncement>(std::move(*refreshed));
  auto sent = send_announcement_to_peer(ctx, peer, shared);
  co_await std::move(sent);
}

}  // namespace qel::mesh
