#pragma once
// What a peer holds at a node by way of its session (`remove_session_state`), for the tests of
// what goes when a session goes: made in every table as the servers make it, and the tables that
// still hold any of it.

#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "wire/src/channel/name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mesh::test {

inline constexpr std::string_view kSessionStateChannel = "session/state";

// A per-peer table key of `peer` (its node id in the first eight bytes).
inline std::array<uint8_t, 32> session_state_key(uint64_t peer) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(peer >> (8 * i));
  k[31] = 0x5e;
  return k;
}

// As the peer's requests on session `session_id` make it: a subscription admitted with a token
// chain, a subnet admission, pending admission and identity-proof challenges, an identity proof
// (only when the peer is bound already: a proof binds an unbound peer, which is not session
// state), and a per-peer entry.
inline void give_session_state(const NodeTables& t, uint64_t peer, uint64_t session_id, MonoTime now) {
  const wire::ChannelName name = wire::validate_channel_name(kSessionStateChannel).value();
  t.channels.accepted_chains->insert(peer, channel::channel_hash(kSessionStateChannel), channel::AcceptedChain{{}, 1});
  t.channels.guard->insert(peer, name);
  t.channels.roster->insert(peer, name, std::nullopt);
  t.subnets.peer_subnets->insert_or_assign(peer, uint32_t{3});
  t.subnets.admitted->insert_or_assign(peer, subnet::SubnetAdmission{.requester_node_id = peer});
  ASSERT_TRUE(t.subnets.admission_challenges->issue(peer, session_id, now));
  ASSERT_TRUE(t.identity.challenges->issue(peer, session_id, now));
  if (const auto entity = t.identity.bindings->entity_of(peer)) {
    ASSERT_TRUE(t.identity.bindings->bind_proven(peer, *entity, session_id));
  }
  t.sessions.per_peer->insert_or_assign(session_state_key(peer), uint8_t{1});
}

// The tables that still hold some of `peer`'s session state. Takes its pending challenges (their
// tables say only whether a peer held any by dropping them): call it last.
inline std::vector<std::string> session_state_left(const NodeTables& t, uint64_t peer) {
  std::vector<std::string> left;
  const auto note = [&](bool held, const char* table) {
    if (held) left.emplace_back(table);
  };
  note(t.channels.roster->has_peer(peer), "roster");
  note(t.channels.guard->contains(peer, kSessionStateChannel), "guard");
  note(t.channels.accepted_chains->get(peer, channel::channel_hash(kSessionStateChannel)).has_value(),
       "accepted chains");
  note(t.subnets.peer_subnets->get(peer).has_value(), "peer subnets");
  note(t.subnets.admitted->get(peer).has_value(), "admitted");
  note(t.subnets.admission_challenges->remove_peer(peer), "admission challenges");
  note(t.identity.challenges->remove_peer(peer), "identity challenges");
  note(t.identity.bindings->proof_session(peer).has_value(), "proof session");
  note(t.sessions.per_peer->get(session_state_key(peer)).has_value(), "per-peer entries");
  return left;
}

}  // namespace qel::mesh::test
