/*
 * Adapts the node's tables to the identity proof verifier's seams. Session lookups read the
 * session table, and strikes and blocks go through the membership rate limiter at the clock's
 * time. Bindings go through the shared proven-entity steps over the entity and record indexes.
 * Replies reach `IdentityReplies`, while challenges and results complete the node's own pending
 * requests.
 */
#include "src/adapter/qel/mesh/servers/identity_server.hpp"

#include "src/adapter/qel/mesh/org/origin_binding.hpp"

#include <variant>

namespace qel::mesh {

std::optional<uint64_t> IdentityServer::Sessions::session_id(uint64_t peer) const {
  std::optional<uint64_t> id;
  // `id` stays empty unless `with_read` finds a row for the peer, so a peer without a session
  // yields none.
  sessions_.table->with_read(peer, [&](const SessionTableEntry& e) { id = e.session->session_id(); });
  return id;
}

bool IdentityServer::Strikes::blocked(uint64_t peer) {
  return membership_peer_blocked(peer, *requests_.limiter, limits_.limit, clock_->now());
}

void IdentityServer::Strikes::strike(uint64_t peer) {
  record_membership_strike(peer, *requests_.limiter, limits_, clock_->now());
}

bool IdentityServer::Binder::bind_proven(uint64_t peer, const identity::EntityId& key, uint64_t session_id) {
  return bind_proven_entity(*org_routing_.entity_index, *org_routing_.record_index, *sessions_.table,
                            *identity_.bindings, peer, key, session_id);
}

bool IdentityServer::Binder::unbind_proven(uint64_t peer, uint64_t session_id) {
  return unbind_proven_entity(*org_routing_.entity_index, *org_routing_.record_index, *sessions_.table,
                              *identity_.bindings, peer, session_id);
}

void IdentityServer::Sink::deliver(uint64_t peer, const identity::IdentityMessage& reply) {
  // Only challenges and results complete a pending request, keyed by request id and sender. Any
  // other message is ignored here.
  if (const auto* c = std::get_if<identity::ChallengeMessage>(&reply)) {
    requests_.identity->complete(c->request_id, peer, IdentityAnswer{*c});
  } else if (const auto* r = std::get_if<identity::ResultMessage>(&reply)) {
    requests_.identity->complete(r->request_id, peer, IdentityAnswer{*r});
  }
}

}  // namespace qel::mesh
