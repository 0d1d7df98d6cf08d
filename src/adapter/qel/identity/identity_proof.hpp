#pragma once
// Identity proofs: a peer proves, over an established session, which entity key stands behind
// its node id.
//
// The verifier sends a fresh 32-byte challenge bound to the peer's node id and the session; the
// prover signs the 133-byte transcript
//   identity-proof label (21) | verifier EntityId (32) | prover EntityId (32) |
//   prover node id u64 LE | session id u64 LE | challenge (32)
// and the verifier checks that the key derives the peer's node id and that the signature holds.
//
// Messages (events of subprotocol 0x0A01; byte 0 is the type, integers little-endian):
//   0 challenge request  9 bytes: request id
//   1 challenge         73 bytes: request id, challenger EntityId, challenge
//   2 proof            137 bytes: request id, prover EntityId, challenge, signature
//   3 result            11 bytes: request id, established flag (0/1), result code (0..6)
//
// `PendingChallenges` holds at most 4 challenges per peer and 4096 peers; a challenge lives 30
// seconds and is used once. `IdentityProofVerifier` runs the verifier's side of each received
// event, taking what it needs of the node through the small interfaces below. Thread-safe.
//
// Fatal: a failure of the operating system's random source while issuing a challenge ends the
// process with a "FATAL:" line; no weaker challenge is ever issued.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/due_order.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qel::identity {

inline constexpr uint16_t kIdentityProofSubprotocol = 0x0A01;
inline constexpr size_t kIdentityChallengeLen = 32;
inline constexpr size_t kIdentityTranscriptLen = 133;
inline constexpr size_t kMaxChallengePeers = 4096;
inline constexpr size_t kMaxChallengesPerPeer = 4;
inline constexpr Nanos kChallengeLifetime = std::chrono::seconds(30);

using IdentityChallenge = std::array<uint8_t, kIdentityChallengeLen>;

// Result codes carried by a result message.
enum class IdentityResultCode : uint8_t {
  Accepted = 0,
  Refused = 1,             // rate-limited, or the pending-challenge table is full
  NoPendingChallenge = 2,  // unknown, already used or expired
  NoSession = 3,
  NodeIdMismatch = 4,      // the key does not derive the peer's node id
  InvalidSignature = 5,    // the key is not a valid point, or the signature does not verify
  ConflictingBinding = 6,  // the node id is already bound to another key
};

struct ChallengeRequest {
  uint64_t request_id = 0;
  friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
};
struct ChallengeMessage {
  uint64_t request_id = 0;
  EntityId challenger;
  IdentityChallenge challenge{};
  friend bool operator==(const ChallengeMessage&, const ChallengeMessage&) = default;
};
struct ProofMessage {
  uint64_t request_id = 0;
  EntityId prover;
  IdentityChallenge challenge{};
  wire::Ed25519Signature signature{};
  friend bool operator==(const ProofMessage&, const ProofMessage&) = default;
};
struct ResultMessage {
  uint64_t request_id = 0;
  bool established = false;
  IdentityResultCode code = IdentityResultCode::Accepted;
  friend bool operator==(const ResultMessage&, const ResultMessage&) = default;
};
using IdentityMessage = std::variant<ChallengeRequest, ChallengeMessage, ProofMessage, ResultMessage>;

std::vector<uint8_t> encode_identity_message(const IdentityMessage& message);
// Absent for a malformed event: shorter than 9 bytes, a type above 3, a length other than the
// type's, or a result whose flag is not 0 or 1 or whose code is above 6.
std::optional<IdentityMessage> decode_identity_message(std::span<const uint8_t> event);

std::array<uint8_t, kIdentityTranscriptLen> identity_proof_transcript(const EntityId& verifier, const EntityId& prover,
                                                                     uint64_t prover_node_id, uint64_t session_id,
                                                                     const IdentityChallenge& challenge);

// The prover's answer to a challenge received on session `session_id`.
wire::Ed25519Signature sign_identity_proof(const EntityKeypair& prover, const EntityId& verifier,
                                           uint64_t session_id, const IdentityChallenge& challenge);

enum class ProofCheck : uint8_t {
  Accepted,
  NodeIdMismatch,  // wire code 4
  InvalidKey,      // wire code 5: the key does not decode, or the signature does not verify
};
ProofCheck verify_identity_proof(const EntityId& verifier, const EntityId& prover, uint64_t peer_node_id,
                                 uint64_t session_id, const IdentityChallenge& challenge,
                                 const wire::Ed25519Signature& signature);

// Which protocol a challenge table serves: it names the table in the fatal line of a failing
// random source.
enum class ChallengePurpose : uint8_t { IdentityProof, SubnetAdmission };

class PendingChallenges {
 public:
  explicit PendingChallenges(ChallengePurpose purpose = ChallengePurpose::IdentityProof) : purpose_(purpose) {}

  // A fresh challenge for the peer on the session, or absent when 4096 other peers hold
  // unexpired challenges. The peer's oldest challenge makes room for a fifth.
  //
  // Peers are also kept in the order of the instant their last challenge expires, updated by every
  // issue, use and removal. A newcomer that finds 4096 peers first takes from the front of that
  // order every peer whose challenges have all expired and stops at the first that holds a live
  // one, so what it looks at is what it takes away and one more: a table full of live challenges
  // refuses a newcomer at the cost of one look, however their expiries are spread.
  std::optional<IdentityChallenge> issue(uint64_t peer, uint64_t session_id, MonoTime now);
  // True when the peer holds exactly this challenge for this session; it is consumed.
  bool check(uint64_t peer, uint64_t session_id, const IdentityChallenge& challenge, MonoTime now);
  size_t peers() const { return map_.size(); }
  // Drops every challenge the peer holds; returns whether it held any.
  bool remove_peer(uint64_t peer);
  // How many positions of the order newcomers at the bound have looked at, in all.
  uint64_t examined() const;
  // Positions in the order: one a peer.
  size_t positions() const;

 private:
  struct Pending {
    IdentityChallenge challenge;
    uint64_t session_id;
    MonoTime issued;
  };
  struct Held {
    std::vector<Pending> challenges;
    int64_t gone_at;  // its position in the order: when its last challenge expires
  };
  static bool expired(const Pending& p, MonoTime now);
  // When the last of the challenges expires (nanoseconds of the monotonic clock).
  static int64_t gone_at_of(const std::vector<Pending>& list);

  const ChallengePurpose purpose_;
  wire::ShardedMap<uint64_t, Held> map_;
  // Held across every change of a peer's challenges, with the peer's shard lock taken within it.
  mutable wire::Mutex order_mu_;
  wire::DueOrder<uint64_t> order_ QEL_GUARDED_BY(order_mu_);  // by gone_at
};

// ---- what the verifier needs of the node --------------------------------------------------

// The peer's current session id, if it has a session.
class IdentitySessions {
 public:
  virtual ~IdentitySessions() = default;
  virtual std::optional<uint64_t> session_id(uint64_t peer) const = 0;
};

// The membership rate limiter: whether a peer is blocked, and a strike against it.
class MembershipStrikes {
 public:
  virtual ~MembershipStrikes() = default;
  virtual bool blocked(uint64_t peer) = 0;
  virtual void strike(uint64_t peer) = 0;
};

// Binding a proven key to a peer, under the node's identity lock.
class IdentityBinder {
 public:
  virtual ~IdentityBinder() = default;
  // False (and nothing changed) when the peer is bound to another key; otherwise records the
  // binding, the origin hash of the key and the session id of the proof, and returns true.
  virtual bool bind_proven(uint64_t peer, const EntityId& key, uint64_t session_id) = 0;
  // Takes back what `bind_proven` did for a proof on `session_id` whose session went before it
  // was answered: forgets the proof session while it is still `session_id`, and removes the
  // binding (with its origin entry) when a proof on that session made it and it was not removed
  // since. A binding that stood before that proof, or that another path made after the proof's
  // was removed, stays. The node's binder first looks whether the peer holds a session again (a
  // replacing one, or a new one): such a peer keeps the binding, and only the proof's marks go
  // (`IdentityBindingTable::release_proven`). Returns whether the binding went.
  virtual bool unbind_proven(uint64_t peer, uint64_t session_id) = 0;
};

// Sends an encoded 0x0A01 event to a peer over its session (dropped without one), and hands
// challenges and results to this node's own pending requests.
class IdentityMessageSink {
 public:
  virtual ~IdentityMessageSink() = default;
  virtual void send(uint64_t peer, std::vector<uint8_t> event) = 0;
  virtual void deliver(uint64_t peer, const IdentityMessage& reply) = 0;
};

// A copy of every (node id, proven EntityId) binding.
class BoundIdentities {
 public:
  virtual ~BoundIdentities() = default;
  virtual std::vector<std::pair<uint64_t, EntityId>> bindings() const = 0;
};

// How a first-binding-wins insert ended.
enum class BindOutcome : uint8_t {
  AlreadyBound = 0,  // the node id was bound to this key already; nothing changed
  Bound = 1,         // newly bound
  Conflict = 2,      // the node id is bound to another key; nothing changed
};

// The node's identity bindings: node id to proven `EntityId`, origin hash to node id, node id to
// the session id of its proof. The first key bound to a node id stays until `unbind`. Both
// binding paths index the key's origin hash to the node id bound last. A binding a proof made
// remembers that proof's session until it is removed, whatever becomes of the proof session.
class IdentityBindingTable final : public IdentityBinder, public BoundIdentities {
 public:
  bool bind_proven(uint64_t peer, const EntityId& key, uint64_t session_id) override;
  bool unbind_proven(uint64_t peer, uint64_t session_id) override;
  // The binding of an announced key: when the peer is unbound, binds it to `key` and indexes the
  // key's origin hash to the peer (replacing any node id stored for that origin). Records no
  // proof session. One step under the identity lock.
  BindOutcome bind_first(uint64_t peer, const EntityId& key);
  // Removes the peer's binding, its proof session and the origin entry that names it; returns
  // whether the peer had a binding.
  bool unbind(uint64_t peer);
  // Forgets the session on which the peer's identity was proven; the binding stays.
  void forget_proof_session(uint64_t peer);
  // What `unbind_proven` does to a peer that holds a session again: forgets the proof session
  // while it is still `session_id`, and that a proof on `session_id` made the binding; the binding
  // stays, as one the peer's next departure takes.
  void release_proven(uint64_t peer, uint64_t session_id);
  std::optional<EntityId> entity_of(uint64_t peer) const;
  std::optional<uint64_t> node_of_origin(uint64_t origin_hash) const;
  std::optional<uint64_t> proof_session(uint64_t peer) const;
  // Every (node id, EntityId) binding, copied.
  std::vector<std::pair<uint64_t, EntityId>> bindings() const override;

 private:
  mutable wire::Mutex mu_;  // the identity lock
  std::unordered_map<uint64_t, EntityId> entities_ QEL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint64_t> origins_ QEL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint64_t> sessions_ QEL_GUARDED_BY(mu_);
  // The session of the proof that made the binding, for bindings a proof made.
  std::unordered_map<uint64_t, uint64_t> made_by_ QEL_GUARDED_BY(mu_);
};

class IdentityProofVerifier {
 public:
  // Every reference must outlive the verifier.
  IdentityProofVerifier(EntityId self, const Clock& clock, PendingChallenges& challenges,
                        const IdentitySessions& sessions, MembershipStrikes& strikes, IdentityBinder& binder,
                        IdentityMessageSink& sink);

  // Handles one received event from `peer`; malformed events are ignored.
  void handle_event(uint64_t peer, std::span<const uint8_t> event);

 private:
  void on_request(uint64_t peer, const ChallengeRequest& m);
  void on_proof(uint64_t peer, const ProofMessage& m);
  void reply(uint64_t peer, uint64_t request_id, bool established, IdentityResultCode code);

  EntityId self_;
  const Clock& clock_;
  PendingChallenges& challenges_;
  const IdentitySessions& sessions_;
  MembershipStrikes& strikes_;
  IdentityBinder& binder_;
  IdentityMessageSink& sink_;
};

}  // namespace qel::identity
