#pragma once
// The node's answering side of identity proofs (subprotocol 0x0A01) over its tables.
//
// A challenge request is refused while the membership rate limiter blocks the peer, ignored
// without a session, and otherwise answered with a challenge bound to the peer's current session.
// A proof is checked against that challenge (used once) and session; a wrong node id or a bad
// signature strikes the peer in the membership rate limiter. An accepted proof binds the peer's
// entity key through the same step as every other binding (the entity index rebuilt and the record
// index purged when the binding is new; a renewal on a new session only moves the proof session);
// a peer bound to another key keeps it and gets a conflict. A proof whose session is no longer the
// peer's current one once it is bound (taken away while the proof was checked) takes back what it
// bound and is answered as a proof without a session is. Challenges and results from a peer
// complete the node's own pending identity request of that id when it names the peer.
//
// Replies go through `IdentityReplies`, which never waits. Thread-safe.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/servers/server_tables.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::mesh {

// Where the identity server's replies go.
class IdentityReplies {
 public:
  virtual ~IdentityReplies() = default;
  // Sends the peer one encoded 0x0A01 event over its current session; dropped when the peer has
  // no session or its address is blocked. Never waits.
  virtual void send(uint64_t peer, std::vector<uint8_t> event) = 0;
};

class IdentityServer {
 public:
  // Over a node's tables; `self` is the node's entity id (the challenger in every transcript).
  static std::shared_ptr<IdentityServer> create(const NodeTables& tables, identity::EntityId self,
                                                std::shared_ptr<IdentityReplies> replies);
  // The same over the groups it takes.
  static std::shared_ptr<IdentityServer> create(const ServerTables& tables, identity::EntityId self,
                                                std::shared_ptr<IdentityReplies> replies);

  // Handles one event from `sender`; a malformed event is dropped without a reply.
  void handle_event(uint64_t sender, std::span<const uint8_t> event) { verifier_.handle_event(sender, event); }

  IdentityServer(const IdentityServer&) = delete;
  IdentityServer& operator=(const IdentityServer&) = delete;

 private:
  struct Private {};

 public:
  IdentityServer(Private, const ServerTables& tables, identity::EntityId self,
                 std::shared_ptr<IdentityReplies> replies);

 private:
  class Sessions final : public identity::IdentitySessions {
   public:
    explicit Sessions(SessionTables sessions) : sessions_(std::move(sessions)) {}
    std::optional<uint64_t> session_id(uint64_t peer) const override;

   private:
    SessionTables sessions_;
  };
  class Strikes final : public identity::MembershipStrikes {
   public:
    Strikes(const Clock* clock, RequestTables requests, MembershipLimits limits)
        : clock_(clock), requests_(std::move(requests)), limits_(limits) {}
    bool blocked(uint64_t peer) override;
    void strike(uint64_t peer) override;

   private:
    const Clock* clock_;
    RequestTables requests_;
    MembershipLimits limits_;
  };
  class Binder final : public identity::IdentityBinder {
   public:
    Binder(SessionTables sessions, identity::IdentityTables identity, OrgRoutingTables org_routing)
        : sessions_(std::move(sessions)), identity_(std::move(identity)), org_routing_(std::move(org_routing)) {}
    bool bind_proven(uint64_t peer, const identity::EntityId& key, uint64_t session_id) override;
    bool unbind_proven(uint64_t peer, uint64_t session_id) override;

   private:
    SessionTables sessions_;
    identity::IdentityTables identity_;
    OrgRoutingTables org_routing_;
  };
  class Sink final : public identity::IdentityMessageSink {
   public:
    Sink(RequestTables requests, std::shared_ptr<IdentityReplies> replies)
        : requests_(std::move(requests)), replies_(std::move(replies)) {}
    void send(uint64_t peer, std::vector<uint8_t> event) override { replies_->send(peer, std::move(event)); }
    void deliver(uint64_t peer, const identity::IdentityMessage& reply) override;

   private:
    RequestTables requests_;
    std::shared_ptr<IdentityReplies> replies_;
  };

  identity::IdentityTables identity_;
  Sessions sessions_;
  Strikes strikes_;
  Binder binder_;
  Sink sink_;
  identity::IdentityProofVerifier verifier_;
};

}  // namespace qel::mesh
