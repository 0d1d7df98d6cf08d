#include "src/adapter/qel/mesh/sessions/session_install.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"
#include "wire/src/mutex.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace qel::mesh {

SessionInstallResult install_outbound_session(const InstallTables& tables, NodeRegistry& registry, uint64_t peer, const SessionRoute& route, const wire::SessionKeys& keys,
                                              const std::optional<std::array<uint8_t, 32>>& session_value,
                                              uint64_t expected_session_id) {
  const SessionTables& sessions = tables.sessions;
  const OrgRoutingTables& org_routing = tables.org_routing;
  pelorin::CallCompletions completions;  // of the calls that went to the replaced session
  std::unique_lock rebuild_lock(org_routing.entity_index->rebuild_lock());
  wire::MutexLock stripe(sessions.stripes->for_peer(peer));

  // Built before the table is consulted; a refused installation releases it unused.
  auto session = std::make_shared<wire::PeerSession>(
      keys, route.addr, static_cast<size_t>(tables.settings.packet_pool_size), tables.settings.reliable_default,
      unix_nanos(tables.clock->wall()), *tables.clock);
  if (session_value) session->set_session_value(session_value);

  std::optional<SessionTableEntry> old_entry;  // stands by once replaced
  const bool replaced =
      sessions.table->update(peer, [&](SessionTableEntry* entry, std::optional<SessionTableEntry>&) {
        if (!entry || entry->session->session_id() != expected_session_id) return false;
        old_entry = *entry;
        entry->route = route;
        entry->session = session;
        entry->node_id = peer;
        entry->remote_static = keys.remote_static;
        entry->mark = 0;
        return true;
      });
  if (!replaced) return SessionInstallResult{};  // `session` goes with its pool; locks released
  const SessionRoute& old_route = old_entry->route;
  const wire::PeerSession& old_session = *old_entry->session;

  tables.addresses.peer_addrs->insert_or_assign(peer, route.addr);

  const uint64_t old_id = old_session.session_id();
  publish_watch_event(registry, tables.instance, pelorin::WatchEvent{peer, old_id, old_session.session_value()},
                      completions);

  remove_if_maps_to(*sessions.session_ids, old_id, peer);
  // The address index maps every session's address to its peer, direct or relayed.
  if (!(route.addr == old_route.addr)) remove_if_maps_to(*sessions.address_index, old_route.addr, peer);
  sessions.address_index->insert_or_assign(route.addr, peer);
  sessions.session_ids->insert_or_assign(keys.session_id, peer);

  purge_peer_entries(*sessions.per_peer, peer);
  // The new session's first adjacency report counts as newer, whatever its sequence.
  tables.adjacency->remove_reporter(peer);

  AddressBook& book = *tables.addresses.book;
  uint64_t generation = 0;
  if (route.is_relayed()) {
    generation = book.note_secondary_addr(peer, route.addr, peer);
    if (!(old_route.addr == route.addr) && book.move_address(old_route.addr, route.addr, peer) != 0) {
      // The move may have raised the peer's own entry again: the generation it ends with.
      if (const auto snap = book.snapshot(peer)) generation = snap->generation;
    }
  } else {
    generation = book.note_session_addr(peer, route.addr);
    // Withdrawing the relayed candidates may have written the peer's own entry: the generation it
    // ends with, so a guarded write made with it is not refused as stale.
    if (old_route.is_relayed() && book.withdraw_via(peer) != 0) {
      if (const auto snap = book.snapshot(peer)) generation = snap->generation;
    }
  }

  keep_standby(tables, peer, std::move(*old_entry), *session);
  stripe.unlock();
  const SessionInstallResult result{keys.session_id, generation, true};

  const uint64_t changed[] = {peer};
  refresh_entity_index(std::move(rebuild_lock), *org_routing.entity_index, *org_routing.record_index, *sessions.table,
                       *tables.identity.bindings, changed);
  completions.run();  // every lock released: a callback may install a session or bind an origin
  note_installed(tables, peer, route.addr, keys.session_id);
  return result;
}

namespace {

// One read of the peer's entry and the write it leads to; nothing when the write found that the
// entry changed since the read (the receive path answered the peer's first message in between).
std::optional<OwnDialInstall> install_own_dial_once(const InstallTables& tables, NodeRegistry& registry, uint64_t own,
                                                    uint64_t peer, const SessionRoute& route, uint8_t hops,
                                                    const wire::SessionKeys& keys, std::optional<uint64_t> expected,
                                                    const std::function<void()>& after_read) {
  const SessionTables& s = tables.sessions;
  std::optional<SessionTableEntry> now;
  {
    wire::MutexLock stripe(s.stripes->for_peer(peer));
    now = s.table->get(peer);
  }
  if (after_read) after_read();
  const auto in_place_of = [&](uint64_t session_id) -> std::optional<OwnDialInstall> {
    SessionInstallResult done =
        install_outbound_session(tables, registry, peer, route, keys, keys.handshake_hash, session_id);
    if (!done.installed) return std::nullopt;  // the entry no longer holds `session_id`
    return OwnDialInstall{done, std::nullopt};
  };
  if (now) {
    const uint64_t held = now->session->session_id();
    if (expected && held == *expected) return in_place_of(held);
    // Made meanwhile by the peer's own handshake: the crossing of two dials.
    if (now->remote_static_unknown()) {
      if (own < peer) return in_place_of(held);
      // Given way: this dial's session stands by, should the peer be left holding it (its own
      // dial's answer lost).
      wire::MutexLock stripe(s.stripes->for_peer(peer));
      const std::optional<SessionTableEntry> still = s.table->get(peer);
      if (!still || still->session->session_id() != held) return std::nullopt;
      auto own_session = std::make_shared<wire::PeerSession>(
          keys, route.addr, static_cast<size_t>(tables.settings.packet_pool_size), tables.settings.reliable_default,
          unix_nanos(tables.clock->wall()), *tables.clock);
      own_session->set_session_value(keys.handshake_hash);
      keep_standby(tables, peer, SessionTableEntry{route, std::move(own_session), peer, keys.remote_static, 0, std::nullopt},
                   *still->session);
      return OwnDialInstall{SessionInstallResult{}, held};
    }
    if (expected) return OwnDialInstall{};
  }
  // No entry: none when the dial began, or the teardown took the one it was to replace meanwhile
  // (the peer, silent until then, just answered). The keep rules judge an entry of the dial's own
  // kind still there; one that is not the entry read is decided on again.
  const uint64_t read = now ? now->session->session_id() : 0;
  bool moved = false;
  const auto moved_since_read = [&] {
    const std::optional<SessionTableEntry> e = s.table->get(peer);
    moved = (e ? e->session->session_id() : 0) != read;
    return moved;
  };
  std::optional<InstallGuard> guard = install_session(tables, peer, route.addr, hops, keys, std::nullopt, moved_since_read);
  if (!guard) return moved ? std::nullopt : std::optional<OwnDialInstall>(OwnDialInstall{});
  guard->disarm();
  return OwnDialInstall{SessionInstallResult{guard->session_id(), guard->generation(), true}, std::nullopt};
}

}  // namespace

OwnDialInstall install_own_dial(const InstallTables& tables, NodeRegistry& registry, uint64_t own, uint64_t peer,
                                const SessionRoute& route, uint8_t hops, const wire::SessionKeys& keys,
                                std::optional<uint64_t> expected, const std::function<void()>& after_read) {
  // The entry is read, then written under the stripe again: the receive path may answer the
  // peer's first message in between (on another thread), and the write then decides again on
  // what it finds, once more at most.
  if (std::optional<OwnDialInstall> done =
          install_own_dial_once(tables, registry, own, peer, route, hops, keys, expected, after_read)) {
    return *done;
  }
  return install_own_dial_once(tables, registry, own, peer, route, hops, keys, expected, {}).value_or(OwnDialInstall{});
}

}  // namespace qel::mesh
