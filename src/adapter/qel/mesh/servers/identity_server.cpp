#include "src/adapter/qel/mesh/servers/identity_server.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"

#include <variant>

namespace qel::mesh {

std::shared_ptr<IdentityServer> IdentityServer::create(const NodeTables& tables, identity::EntityId self,
                                                       std::shared_ptr<IdentityReplies> replies) {
  return std::make_shared<IdentityServer>(Private{}, tables, self, std::move(replies));
}

IdentityServer::IdentityServer(Private, const NodeTables& tables, identity::EntityId self,
                               std::shared_ptr<IdentityReplies> replies)
    : identity_(tables.identity),
      sessions_(tables.sessions),
      strikes_(tables.clock, tables.requests, MembershipSettings::of(tables).limits),
      binder_(tables.sessions, tables.identity, tables.org_routing),
      sink_(tables.requests, std::move(replies)),
      verifier_(self, *tables.clock, *identity_.challenges, sessions_, strikes_, binder_, sink_) {}

std::optional<uint64_t> IdentityServer::Sessions::session_id(uint64_t peer) const {
  std::optional<uint64_t> id;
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

void IdentityServer::Sink::deliver(uint64_t peer, const identity::IdentityMessage& reply) {
  if (const auto* c = std::get_if<identity::ChallengeMessage>(&reply)) {
    requests_.identity->complete(c->request_id, peer, IdentityAnswer{*c});
  } else if (const auto* r = std::get_if<identity::ResultMessage>(&reply)) {
    requests_.identity->complete(r->request_id, peer, IdentityAnswer{*r});
  }
}

}  // namespace qel::mesh
