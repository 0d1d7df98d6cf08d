/*
 * Encodes and decodes the four identity messages and runs the challenge–proof exchange that binds
 * a peer node to an entity key. A verifier answers a ChallengeRequest by issuing a random
 * challenge, recorded in PendingChallenges against the peer's current session. The peer returns a
 * ProofMessage whose signature covers a transcript of verifier, prover, node id, session and
 * challenge. The verifier consumes the matching challenge, checks the signature, records the
 * binding through the binder and replies with a ResultMessage. PendingChallenges pairs a per-peer
 * map with an expiry ordering, order_, which every mutation updates under order_mu_;
 * IdentityBindingTable keeps its entity, origin, session and creator maps under one mutex.
 */
#include "src/adapter/qel/identity/identity_proof.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>

namespace qel::identity {
namespace {

// Every message starts with its type and the request id.
namespace head_field {
// The type byte sits at offset 0 and the request id at 1..8, so every message is at least 9 bytes
// and every other layout starts at offset 9.
constexpr wire::FixedInt<uint8_t> type{0};
constexpr wire::FixedInt<uint64_t> request_id{type.end()};
constexpr size_t kLen = request_id.end();
}  // namespace head_field

namespace challenge_field {
constexpr wire::FixedBytes<kEntityIdLen> challenger{head_field::kLen};
constexpr wire::FixedBytes<kIdentityChallengeLen> challenge{challenger.end()};
constexpr size_t kLen = challenge.end();
}  // namespace challenge_field

namespace proof_field {
constexpr wire::FixedBytes<kEntityIdLen> prover{head_field::kLen};
constexpr wire::FixedBytes<kIdentityChallengeLen> challenge{prover.end()};
constexpr wire::FixedBytes<wire::kEd25519SignatureLen> signature{challenge.end()};
constexpr size_t kLen = signature.end();
}  // namespace proof_field

namespace result_field {
constexpr wire::FixedInt<uint8_t> established{head_field::kLen};
constexpr wire::FixedInt<uint8_t> code{established.end()};
constexpr size_t kLen = code.end();
}  // namespace result_field

// 9 for a request; 9+32+32 = 73 for a challenge; 9+32+32+64 = 137 for a proof; 9+1+1 = 11 for a
// result. The decoder demands these exact lengths.
static_assert(head_field::kLen == 9 && challenge_field::kLen == 73 && proof_field::kLen == 137 &&
              result_field::kLen == 11);

// The transcript the prover signs.
namespace transcript_field {
// The transcript begins with the label bytes, so the label length fixes every later offset; the
// assertion keeps the total at kIdentityTranscriptLen.
constexpr size_t kLabelLen = wire::labels::kIdentityProof.size();
constexpr wire::FixedBytes<kEntityIdLen> verifier{kLabelLen};
constexpr wire::FixedBytes<kEntityIdLen> prover{verifier.end()};
constexpr wire::FixedInt<uint64_t> prover_node_id{prover.end()};
constexpr wire::FixedInt<uint64_t> session_id{prover_node_id.end()};
constexpr wire::FixedBytes<kIdentityChallengeLen> challenge{session_id.end()};
static_assert(challenge.end() == kIdentityTranscriptLen);
}  // namespace transcript_field

constexpr uint8_t kTypeRequest = 0;
constexpr uint8_t kTypeChallenge = 1;
constexpr uint8_t kTypeProof = 2;
constexpr uint8_t kTypeResult = 3;
// The decoder rejects any result code above this value.
constexpr uint8_t kMaxResultCode = 6;

// Compares all 32 bytes whatever they hold.
bool equal_constant_time(const IdentityChallenge& a, const IdentityChallenge& b) {
  // OR-accumulating the XOR of each byte pair means the loop never stops at the first difference,
  // so its timing does not depend on how many leading bytes match.
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

std::vector<uint8_t> encode_identity_message(const IdentityMessage& message) {
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The final else branch takes every alternative not matched above, which is the result
        // message; request_id is written last, after each branch has sized the buffer.
        if constexpr (std::is_same_v<M, ChallengeRequest>) {
          out.assign(head_field::kLen, 0);
          head_field::type.store(out.data(), kTypeRequest);
        } else if constexpr (std::is_same_v<M, ChallengeMessage>) {
          out.assign(challenge_field::kLen, 0);
          head_field::type.store(out.data(), kTypeChallenge);
          challenge_field::challenger.store(out.data(), m.challenger.bytes());
          challenge_field::challenge.store(out.data(), m.challenge);
        } else if constexpr (std::is_same_v<M, ProofMessage>) {
          out.assign(proof_field::kLen, 0);
          head_field::type.store(out.data(), kTypeProof);
          proof_field::prover.store(out.data(), m.prover.bytes());
          proof_field::challenge.store(out.data(), m.challenge);
          proof_field::signature.store(out.data(), m.signature);
        } else {
          out.assign(result_field::kLen, 0);
          head_field::type.store(out.data(), kTypeResult);
          result_field::established.store(out.data(), m.established ? 1 : 0);
          result_field::code.store(out.data(), static_cast<uint8_t>(m.code));
        }
        head_field::request_id.store(out.data(), m.request_id);
      },
      message);
  return out;
}

std::optional<IdentityMessage> decode_identity_message(std::span<const uint8_t> event) {
  // Anything shorter than the header is dropped. The type then selects one exact length, so
  // trailing bytes or truncation yield nullopt rather than a partial message.
  if (event.size() < head_field::kLen) return std::nullopt;
  const uint8_t* p = event.data();
  const uint64_t request_id = head_field::request_id.load(p);
  switch (head_field::type.load(p)) {
    case kTypeRequest:
      if (event.size() != head_field::kLen) return std::nullopt;
      return ChallengeRequest{request_id};
    case kTypeChallenge: {
      if (event.size() != challenge_field::kLen) return std::nullopt;
      ChallengeMessage m;
      m.request_id = request_id;
      m.challenger = EntityId(challenge_field::challenger.view(p));
      m.challenge = challenge_field::challenge.load(p);
      return m;
    }
    case kTypeProof: {
      if (event.size() != proof_field::kLen) return std::nullopt;
      ProofMessage m;
      m.request_id = request_id;
      m.prover = EntityId(proof_field::prover.view(p));
      m.challenge = proof_field::challenge.load(p);
      m.signature = proof_field::signature.load(p);
      return m;
    }
    case kTypeResult: {
      if (event.size() != result_field::kLen) return std::nullopt;
      const uint8_t established = result_field::established.load(p);
      const uint8_t code = result_field::code.load(p);
      // Only 0 or 1 is accepted as the flag and only 0..6 as the code, so an out-of-range byte
      // never becomes an IdentityResultCode.
      if (established > 1 || code > kMaxResultCode) return std::nullopt;
      return ResultMessage{request_id, established == 1, static_cast<IdentityResultCode>(code)};
    }
    default:
      return std::nullopt;
  }
}

std::array<uint8_t, kIdentityTranscriptLen> identity_proof_transcript(const EntityId& verifier, const EntityId& prover,
                                                                     uint64_t prover_node_id, uint64_t session_id,
                                                                     const IdentityChallenge& challenge) {
  namespace f = transcript_field;
  std::array<uint8_t, kIdentityTranscriptLen> t{};
  const auto label = wire::labels::bytes(wire::labels::kIdentityProof);
  std::copy(label.begin(), label.end(), t.begin());
  f::verifier.store(t.data(), verifier.bytes());
  f::prover.store(t.data(), prover.bytes());
  f::prover_node_id.store(t.data(), prover_node_id);
  f::session_id.store(t.data(), session_id);
  f::challenge.store(t.data(), challenge);
  return t;
}

wire::Ed25519Signature sign_identity_proof(const EntityKeypair& prover, const EntityId& verifier,
                                           uint64_t session_id, const IdentityChallenge& challenge) {
  // The prover signs with its own entity id and node id, and the verifier rebuilds the transcript
  // from what it knows, so any field that differs between the two sides fails the signature.
  const auto t = identity_proof_transcript(verifier, prover.entity_id(), prover.node_id(), session_id, challenge);
  return prover.sign(t);
}

ProofCheck verify_identity_proof(const EntityId& verifier, const EntityId& prover, uint64_t peer_node_id,
                                 uint64_t session_id, const IdentityChallenge& challenge,
                                 const wire::Ed25519Signature& signature) {
  // The node id must be the one derived from the claimed key, and this is checked before any
  // signature work: a proof from peer 7 carrying a key whose derived node id is 9 gets
  // NodeIdMismatch.
  if (derive_node_id(prover) != peer_node_id) return ProofCheck::NodeIdMismatch;
  const auto t = identity_proof_transcript(verifier, prover, peer_node_id, session_id, challenge);
  // A key that does not decode as a point and a signature that fails both report InvalidKey.
  if (!wire::ed25519_point_decodes(prover.bytes())) return ProofCheck::InvalidKey;
  if (!wire::ed25519_verify(prover.bytes(), t, signature)) return ProofCheck::InvalidKey;
  return ProofCheck::Accepted;
}

// ---- pending challenges ---------------------------------------------------------------------

bool PendingChallenges::expired(const Pending& p, MonoTime now) {
  if (now < p.issued) return false;  // issued "in the future": kept
  // The age is truncated to whole seconds before the comparison (29.9 s counts as 29 s), and a
  // challenge whose age equals kChallengeLifetime exactly is already expired.
  return std::chrono::duration_cast<std::chrono::seconds>(now - p.issued) >= kChallengeLifetime;
}

namespace {

int64_t nanos_of(MonoTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

// When a challenge issued at `issued` has expired.
int64_t expiry_of(MonoTime issued) {
  // Saturates instead of overflowing: an issue time within one lifetime of the int64 maximum gets
  // the maximum as its expiry.
  const int64_t at = nanos_of(issued);
  const int64_t lifetime = kChallengeLifetime.count();
  return at > std::numeric_limits<int64_t>::max() - lifetime ? std::numeric_limits<int64_t>::max() : at + lifetime;
}

}  // namespace

// The latest expiry among the peer's challenges, which is when the whole entry can go; an empty
// list gives the int64 minimum.
int64_t PendingChallenges::gone_at_of(const std::vector<Pending>& list) {
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const Pending& p : list) last = std::max(last, expiry_of(p.issued));
  return last;
}

// Both readings come from order_ under order_mu_, the lock every order_ update takes.
uint64_t PendingChallenges::examined() const {
  wire::MutexLock lock(order_mu_);
  return order_.examined();
}

size_t PendingChallenges::positions() const {
  wire::MutexLock lock(order_mu_);
  return order_.size();
}

bool PendingChallenges::remove_peer(uint64_t peer) {
  // A lock-free read first lets a peer with nothing pending return at once. The entry is looked up
  // again inside the write, since it may have gone in between, and its old gone_at tells
  // order_.move which position to drop.
  if (!map_.with_read(peer, [](const Held&) {})) return false;
  wire::MutexLock lock(order_mu_);
  std::optional<int64_t> was;
  map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    was = it->second.gone_at;
    map.erase(it);
  });
  order_.move(peer, was, std::nullopt);
  return was.has_value();
}

std::optional<IdentityChallenge> PendingChallenges::issue(uint64_t peer, uint64_t session_id, MonoTime now) {
  wire::MutexLock lock(order_mu_);
  // Only a peer not already held counts against kMaxChallengePeers. When the map is full, the
  // entries order_ reports due at `now` are erased, and the request is refused with nullopt if
  // that frees no room.
  if (!map_.with_read(peer, [](const Held&) {}) && map_.size() >= kMaxChallengePeers) {
    order_.take_due(nanos_of(now), [&](uint64_t gone) {
      map_.with_write(gone, [](auto& map, const auto& k) { map.erase(k); });
    });
    if (map_.size() >= kMaxChallengePeers) return std::nullopt;
  }

  IdentityChallenge challenge{};
  // Both branches fill the challenge from the random source and end the process if it fails; they
  // differ only in the fatal message.
  if (purpose_ == ChallengePurpose::SubnetAdmission) {
    wire::random_bytes_or_fatal(challenge,
                                "FATAL: subnet challenge getrandom failure ({}); aborting to avoid a predictable challenge");
  } else {
    wire::random_bytes_or_fatal(
        challenge, "FATAL: identity challenge getrandom failure ({}); aborting to avoid a predictable challenge");
  }

  std::optional<int64_t> was;
  // Creates an empty Held for a new peer. Expired challenges are pruned first and the oldest is
  // dropped when the list is full, so a peer holds at most kMaxChallengesPerPeer. The returned
  // gone_at moves the peer in order_ from `was` (absent for a new peer) to the new expiry.
  const int64_t at = map_.update(peer, [&](Held* held, std::optional<Held>& insert) {
    if (held) {
      was = held->gone_at;
    } else {
      held = &insert.emplace();
    }
    auto& list = held->challenges;
    std::erase_if(list, [&](const Pending& p) { return expired(p, now); });
    if (list.size() >= kMaxChallengesPerPeer) list.erase(list.begin());
    list.push_back(Pending{challenge, session_id, now});
    held->gone_at = gone_at_of(list);
    return held->gone_at;
  });
  order_.move(peer, was, at);
  return challenge;
}

bool PendingChallenges::check(uint64_t peer, uint64_t session_id, const IdentityChallenge& challenge, MonoTime now) {
  if (!map_.with_read(peer, [](const Held&) {})) return false;
  wire::MutexLock lock(order_mu_);
  std::optional<int64_t> was;
  std::optional<int64_t> at;  // absent: the peer went
  // A challenge matches only for the session it was issued under and with all its bytes equal, and
  // a match is erased so it cannot be used twice. A list emptied by pruning or by the match
  // removes the peer and leaves `at` absent, so order_ drops it.
  const bool found = map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return false;
    was = it->second.gone_at;
    auto& list = it->second.challenges;
    std::erase_if(list, [&](const Pending& p) { return expired(p, now); });
    bool used = false;
    for (auto p = list.begin(); p != list.end(); ++p) {
      if (p->session_id == session_id && equal_constant_time(p->challenge, challenge)) {
        list.erase(p);
        used = true;
        break;
      }
    }
    if (list.empty()) {
      map.erase(it);
    } else {
      // What is left may all expire before the challenge just used would have.
      it->second.gone_at = gone_at_of(list);
      at = it->second.gone_at;
    }
    return used;
  });
  order_.move(peer, was, at);
  return found;
}

// ---- bindings -------------------------------------------------------------------------------

bool IdentityBindingTable::bind_proven(uint64_t peer, const EntityId& key, uint64_t session_id) {
  // A peer bound to a different key is refused. A repeat proof for the same key keeps made_by_ at
  // the session that first bound it, but refreshes the origin entry and the proof session.
  wire::MutexLock lock(mu_);
  auto it = entities_.find(peer);
  if (it != entities_.end() && it->second != key) return false;
  if (it == entities_.end()) {
    entities_.emplace(peer, key);
    made_by_.insert_or_assign(peer, session_id);
  }
  origins_.insert_or_assign(derive_origin_hash(key), peer);
  sessions_.insert_or_assign(peer, session_id);
  return true;
}

bool IdentityBindingTable::unbind_proven(uint64_t peer, uint64_t session_id) {
  wire::MutexLock lock(mu_);
  // Clears the proof session only if it still names this session, and undoes the binding only if
  // this session created it. For example, bound in session 5 and proven again in 6:
  // unbind_proven(peer, 6) clears the session, returns false and leaves the binding in place.
  if (auto s = sessions_.find(peer); s != sessions_.end() && s->second == session_id) sessions_.erase(s);
  auto made = made_by_.find(peer);
  if (made == made_by_.end() || made->second != session_id) return false;
  made_by_.erase(made);
  auto it = entities_.find(peer);
  if (it == entities_.end()) return false;
  auto o = origins_.find(derive_origin_hash(it->second));
  if (o != origins_.end() && o->second == peer) origins_.erase(o);
  entities_.erase(it);
  return true;
}

// Drops the session's hold and creator mark; entities_ and origins_ stay as they are.
void IdentityBindingTable::release_proven(uint64_t peer, uint64_t session_id) {
  wire::MutexLock lock(mu_);
  if (auto s = sessions_.find(peer); s != sessions_.end() && s->second == session_id) sessions_.erase(s);
  if (auto made = made_by_.find(peer); made != made_by_.end() && made->second == session_id) made_by_.erase(made);
}

BindOutcome IdentityBindingTable::bind_first(uint64_t peer, const EntityId& key) {
  wire::MutexLock lock(mu_);
  // Binds with no session, so made_by_ stays unset and no unbind_proven can undo this binding;
  // only unbind can. The same key again gives AlreadyBound, a different key Conflict.
  auto [it, inserted] = entities_.try_emplace(peer, key);
  if (!inserted) return it->second == key ? BindOutcome::AlreadyBound : BindOutcome::Conflict;
  origins_.insert_or_assign(derive_origin_hash(key), peer);
  return BindOutcome::Bound;
}

bool IdentityBindingTable::unbind(uint64_t peer) {
  wire::MutexLock lock(mu_);
  auto it = entities_.find(peer);
  if (it == entities_.end()) return false;
  // The origin entry is removed only if it still points at this peer, because a later binding of a
  // key with the same origin hash overwrites it.
  auto o = origins_.find(derive_origin_hash(it->second));
  if (o != origins_.end() && o->second == peer) origins_.erase(o);
  entities_.erase(it);
  sessions_.erase(peer);
  made_by_.erase(peer);
  return true;
}

void IdentityBindingTable::forget_proof_session(uint64_t peer) {
  wire::MutexLock lock(mu_);
  sessions_.erase(peer);
}

std::optional<EntityId> IdentityBindingTable::entity_of(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  auto it = entities_.find(peer);
  if (it == entities_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> IdentityBindingTable::node_of_origin(uint64_t origin_hash) const {
  wire::MutexLock lock(mu_);
  auto it = origins_.find(origin_hash);
  if (it == origins_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> IdentityBindingTable::proof_session(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<uint64_t, EntityId>> IdentityBindingTable::bindings() const {
  wire::MutexLock lock(mu_);
  // Copied under the lock and sorted by peer, then key, so callers get the same order whatever
  // order the map iterates in.
  std::vector<std::pair<uint64_t, EntityId>> out(entities_.begin(), entities_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- verifier -------------------------------------------------------------------------------

IdentityProofVerifier::IdentityProofVerifier(EntityId self, const Clock& clock, PendingChallenges& challenges,
                                             const IdentitySessions& sessions, MembershipStrikes& strikes,
                                             IdentityBinder& binder, IdentityMessageSink& sink)
    : self_(self),
      clock_(clock),
      challenges_(challenges),
      sessions_(sessions),
      strikes_(strikes),
      binder_(binder),
      sink_(sink) {}

void IdentityProofVerifier::reply(uint64_t peer, uint64_t request_id, bool established, IdentityResultCode code) {
  sink_.send(peer, encode_identity_message(ResultMessage{request_id, established, code}));
}

void IdentityProofVerifier::handle_event(uint64_t peer, std::span<const uint8_t> event) {
  // Undecodable events are dropped without a reply. Requests and proofs are handled here, and
  // every other decoded message goes to the sink.
  auto message = decode_identity_message(event);
  if (!message) return;
  if (auto* r = std::get_if<ChallengeRequest>(&*message)) {
    on_request(peer, *r);
  } else if (auto* p = std::get_if<ProofMessage>(&*message)) {
    on_proof(peer, *p);
  } else {
    sink_.deliver(peer, *message);
  }
}

void IdentityProofVerifier::on_request(uint64_t peer, const ChallengeRequest& m) {
  // A blocked peer is refused before any session lookup; a peer without a session gets no reply at
  // all.
  if (strikes_.blocked(peer)) {
    reply(peer, m.request_id, false, IdentityResultCode::Refused);
    return;
  }
  const auto session = sessions_.session_id(peer);
  if (!session) return;
  const auto challenge = challenges_.issue(peer, *session, clock_.now());
  // issue refuses when the peer table stays full, and this is reported as Refused with the
  // request's id.
  if (!challenge) {
    reply(peer, m.request_id, false, IdentityResultCode::Refused);
    return;
  }
  sink_.send(peer, encode_identity_message(ChallengeMessage{m.request_id, self_, *challenge}));
}

void IdentityProofVerifier::on_proof(uint64_t peer, const ProofMessage& m) {
  const auto session = sessions_.session_id(peer);
  if (!session) {
    reply(peer, m.request_id, false, IdentityResultCode::NoSession);
    return;
  }
  // The challenge is consumed before the signature is checked, so a failed proof cannot be retried
  // with the same challenge.
  if (!challenges_.check(peer, *session, m.challenge, clock_.now())) {
    reply(peer, m.request_id, false, IdentityResultCode::NoPendingChallenge);
    return;
  }
  switch (verify_identity_proof(self_, m.prover, peer, *session, m.challenge, m.signature)) {
    // Both failed checks add a strike against the peer; only the result code tells them apart.
    case ProofCheck::NodeIdMismatch:
      strikes_.strike(peer);
      reply(peer, m.request_id, false, IdentityResultCode::NodeIdMismatch);
      return;
    case ProofCheck::InvalidKey:
      strikes_.strike(peer);
      reply(peer, m.request_id, false, IdentityResultCode::InvalidSignature);
      return;
    case ProofCheck::Accepted:
      break;
  }
  // A peer bound to another key gets ConflictingBinding, and its challenge stays consumed.
  if (!binder_.bind_proven(peer, m.prover, *session)) {
    reply(peer, m.request_id, false, IdentityResultCode::ConflictingBinding);
    return;
  }
  // The session may have been taken away while the proof was checked, and what goes with it (the
  // peer's departure, the session's removal) may have run before the bind: a peer that no longer
  // holds the proof's session keeps nothing of the proof, and hears what it would have heard had
  // the session gone first.
  if (sessions_.session_id(peer) != session) {
    (void)binder_.unbind_proven(peer, *session);
    reply(peer, m.request_id, false, IdentityResultCode::NoSession);
    return;
  }
  // Reached only when the peer still holds the proof's session after the bind.
  reply(peer, m.request_id, true, IdentityResultCode::Accepted);
}

}  // namespace qel::identity
