#pragma once
// Fixed keys, a verifier node and input-driven builders of signed subnet records, credential sets
// and presentations, so the subnet targets reach the checks behind the signatures.
//
// The keys are the tests' deterministic ones: the authority's root 0x11, the requester 0x22, the
// verifier 0x33 and a delegated issuer 0x44. Times lie around `kT0` (wall seconds); the verifier
// node runs at epoch `kEpoch` with the requester's session `kSession` installed.
//
// Every builder draws its fields from a `FuzzInput` and signs them properly; which fields are left
// to the fuzzer and which are kept right is chosen by the input too, so refusals and acceptance are
// both reachable. The seed generator feeds the same builders from inputs it writes.

#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/memo_sign.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/node/admission_node.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "tests/subnet/fixtures.hpp"
#include "wire/src/clock.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::fuzzing {

using subnet::testing::bytes32;
using subnet::testing::key_of;

inline constexpr uint32_t kEpoch = 7;
inline constexpr uint64_t kT0 = 1'700'000'000;
inline constexpr uint64_t kSession = 0xABCDEF;
inline constexpr uint64_t kVerifierNode = 0x1111;

inline const subnet::AuthorityId& authority_id() {
  static const subnet::AuthorityId id = bytes32(0xA1);
  return id;
}
inline const wire::Ed25519SigningKey& root_key() {
  static const auto k = key_of(0x11);
  return k;
}
inline const wire::Ed25519SigningKey& requester_key() {
  static const auto k = key_of(0x22);
  return k;
}
inline const wire::Ed25519SigningKey& issuer_key() {
  static const auto k = key_of(0x44);
  return k;
}
inline identity::EntityId verifier_id() { return identity::EntityId(key_of(0x33).public_key()); }
inline subnet::SubjectKey requester_subject() { return requester_key().public_key(); }
inline uint64_t requester_node() { return identity::derive_node_id(identity::EntityId(requester_subject())); }

inline const subnet::SubnetAuthority& test_authority() {
  static const subnet::SubnetAuthority a = subnet::testing::authority_of(authority_id(), {root_key().public_key()});
  return a;
}

// A subnet id near the fixed subnet 10.20: the low two bits of `pick` choose the global subnet,
// 10, 10.20 or 10.20.x; other values are taken as they are.
inline subnet::SubnetId subnet_of(uint8_t pick, uint32_t raw) {
  switch (pick % 5) {
    case 0: return subnet::SubnetId::global();
    case 1: return subnet::SubnetId::from_levels(10);
    case 2: return subnet::SubnetId::from_levels(10, 20);
    case 3: return subnet::SubnetId::from_levels(10, 20, static_cast<uint8_t>(raw));
    default: return subnet::SubnetId(raw);
  }
}

// Rights 1 to 7 unless bit 3 of `pick` asks for the raw byte.
inline uint8_t rights_of(uint8_t pick) { return (pick & 8) ? pick : static_cast<uint8_t>(1 + pick % 7); }

// The tests' signed builders, signing through the memo (memo_sign.hpp): the same records.
template <typename Record>
Record memo_signed_record(Record r, const wire::Ed25519SigningKey& key) {
  r.signer = key.public_key();
  r.signature = memo_sign(key, subnet::subnet_record_signed_message(subnet::SubnetAuthMessage(r)));
  return r;
}
inline subnet::SubnetGrant memo_signed_grant(subnet::SubnetGrant g, const wire::Ed25519SigningKey& key) {
  g.issuer = key.public_key();
  g.signature = memo_sign(key, g.signed_message());
  return g;
}
inline subnet::IssuerGrant memo_signed_issuer_grant(subnet::IssuerGrant g, const wire::Ed25519SigningKey& root) {
  g.signature = memo_sign(root, g.signed_message());
  return g;
}

// Fuzz-chosen floor records of the test authority, signed by its root, applied to `floors`:
// up to three subnet or subject floors. Returns how many verified (only those may be stored).
inline int apply_floors(FuzzInput& in, subnet::SubnetFloors& floors) {
  int verified = 0;
  const int count = in.u8() % 4;
  for (int i = 0; i < count; ++i) {
    const uint8_t kind = in.u8();
    const auto where = subnet_of(kind >> 1, in.le<uint32_t>());
    const uint64_t sequence = in.le<uint8_t>();
    const uint32_t floor = in.le<uint8_t>();
    const uint32_t epoch = (kind & 0x80) ? in.le<uint32_t>() : kEpoch;
    if (kind & 1) {
      subnet::SubjectFloorRecord record;
      record.authority_id = authority_id();
      record.topology_epoch = epoch;
      record.subnet = where;
      record.subject = requester_subject();
      record.rights = rights_of(in.u8());
      record.sequence = sequence;
      record.floor = floor;
      if (subnet::verify_subject_floor(floors, memo_signed_record(record, root_key()), test_authority())) ++verified;
    } else {
      subnet::SubnetFloorRecord record;
      record.authority_id = authority_id();
      record.topology_epoch = epoch;
      record.subnet = where;
      record.sequence = sequence;
      record.floor = floor;
      if (subnet::verify_subnet_floor(floors, memo_signed_record(record, root_key()), test_authority())) ++verified;
    }
  }
  return verified;
}

// A credential set for the requester with fuzz-chosen fields: direct (signed by the root) or
// delegated (an issuer grant from the root, the grant from the issuer).
inline subnet::CredentialSet signed_credential_set(FuzzInput& in) {
  const uint8_t flags = in.u8();
  subnet::SubnetGrant g;
  g.authority_id = (flags & 0x10) ? in.bytes<32>() : authority_id();
  // One read per statement: the order of reads within an expression is the compiler's.
  const uint8_t grant_subnet = in.u8();
  g.subnet = subnet_of(grant_subnet, in.le<uint32_t>());
  g.topology_epoch = (flags & 0x20) ? in.le<uint32_t>() : kEpoch;
  g.subject = (flags & 0x40) ? in.bytes<32>() : requester_subject();
  g.rights = rights_of(in.u8());
  g.generation = in.le<uint8_t>();
  g.not_before = kT0 - in.le<uint16_t>();
  if (flags & 0x80) g.not_before += in.le<uint32_t>();
  g.not_after = kT0 + in.le<uint32_t>();
  g.serial = in.le<uint64_t>();
  subnet::CredentialSet set;
  if (flags & 1) {
    subnet::IssuerGrant ig;
    ig.authority_id = authority_id();
    const uint8_t scope = in.u8();
    ig.scope = subnet_of(scope, in.le<uint32_t>());
    ig.topology_epoch = (flags & 2) ? in.le<uint32_t>() : kEpoch;
    ig.issuer_subject = issuer_key().public_key();
    ig.rights = rights_of(in.u8());
    ig.generation = in.le<uint8_t>();
    ig.not_before = kT0 - in.le<uint16_t>();
    ig.not_after = kT0 + in.le<uint32_t>();
    set.issuer_grant = memo_signed_issuer_grant(ig, (flags & 4) ? issuer_key() : root_key());
    set.grant = memo_signed_grant(g, issuer_key());
  } else {
    set.grant = memo_signed_grant(g, (flags & 4) ? issuer_key() : root_key());
  }
  return set;
}

// Records the replies the verifier's tasks send; thread-safe.
struct RecordingSink final : subnet::AdmissionMessageSink {
  asio::awaitable<bool> send(uint64_t, std::vector<uint8_t> event) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(event));
    co_return true;
  }
  void deliver(uint64_t, const subnet::AdmissionMessage& reply) override {
    if (subnet::admission_kind(reply) % 2 != 0) __builtin_trap();  // only replies are delivered
    delivered.fetch_add(1, std::memory_order_relaxed);
  }
  // The last challenge sent, if any.
  std::optional<subnet::AdmissionChallenge> last_challenge() {
    std::lock_guard lock(mu);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      auto m = subnet::decode_admission_message(*it);
      if (!m) __builtin_trap();  // every reply decodes
      if (auto* ch = std::get_if<subnet::AdmissionChallenge>(&*m)) return *ch;
    }
    return std::nullopt;
  }

  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  std::atomic<int> delivered{0};
};

// A verifier node's tables at kT0 with the test authority configured and the requester's session
// installed, and its admission context. `burst` and `refill` set the node's admission rate limit.
// The targets keep one node across inputs: `reset` gives the context fresh challenges, admissions
// and rate limiter (as a new node has them), its floors emptied when the input's floor records may
// have stored any (admission only reads them), an empty sink and the wall clock back at kT0.
struct VerifierNode {
  explicit VerifierNode(uint32_t burst = 64, uint32_t refill = 8) {
    clock.set_wall(WallTime(std::chrono::seconds(kT0)));
    auto config = mesh::console_config(std::array<uint8_t, 32>{7});
    config.subnet_authorities.push_back(test_authority());
    config.admission_rate_burst = burst;
    config.admission_rate_refill = refill;
    config.packet_pool_size = 1;
    auto made = mesh::NodeTables::create(std::move(config), kVerifierNode, clock);
    if (!made) __builtin_trap();
    tables = std::move(*made);
    ctx = mesh::admission_context(*tables, verifier_id(), epoch, sink);
    subnet::testing::install_session(*tables->sessions.table, requester_node(), kSession);
  }

  void reset() {
    const mesh::MeshNodeConfig& c = tables->config;
    auto limiter = mesh::make_admission_rate_limiter(c.admission_rate_capacity, c.admission_rate_burst,
                                                     c.admission_rate_refill);
    if (!limiter) __builtin_trap();
    // What admission writes, renewed; the rest (authorities, rules) is the node's configuration.
    // One shard is enough for one thread and far cheaper to build.
    auto fresh = std::make_shared<subnet::AdmissionContext>(*ctx);
    if (floors_written) subnet::clear_floors(*fresh->subnets.floors);
    floors_written = false;
    fresh->subnets.admission_challenges =
        std::make_shared<identity::PendingChallenges>(identity::ChallengePurpose::SubnetAdmission);
    fresh->subnets.admitted = std::make_shared<subnet::AdmittedTable>(1);
    fresh->subnets.admission_rate_limiter = std::move(*limiter);
    sink = std::make_shared<RecordingSink>();
    fresh->sink = sink;
    ctx = std::move(fresh);
    clock.set_wall(WallTime(std::chrono::seconds(kT0)));
  }

  // The input's floor records applied to the node's floors (`fuzzing::apply_floors`).
  int apply_floors(FuzzInput& in) {
    const int verified = fuzzing::apply_floors(in, *ctx->subnets.floors);
    floors_written |= verified > 0;
    return verified;
  }
  const subnet::SubnetTables& subnets() const { return ctx->subnets; }

  ManualClock clock;
  std::shared_ptr<std::atomic<uint32_t>> epoch = std::make_shared<std::atomic<uint32_t>>(kEpoch);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<mesh::NodeTables> tables;
  std::shared_ptr<const subnet::AdmissionContext> ctx;
  bool floors_written = false;
};

// A presentation of a fuzz-chosen credential set answering `ch`, signed by the requester (or, when
// the input says so, with fields the fuzzer picks or by another key).
inline subnet::AdmissionPresentation signed_presentation(FuzzInput& in, const subnet::AdmissionChallenge& ch,
                                                         uint64_t request_id) {
  subnet::AdmissionPresentation p;
  p.request_id = request_id;
  p.credentials = signed_credential_set(in);
  const uint8_t flags = in.u8();
  subnet::Presentation& q = p.presentation;
  q.presenter = (flags & 1) ? in.bytes<32>() : requester_subject();
  q.credential_set_digest = subnet::credential_set_digest(p.credentials);
  q.session_id = (flags & 2) ? in.le<uint64_t>() : ch.session_id;
  q.verifier = (flags & 4) ? in.bytes<32>() : ch.verifier;
  q.challenge = ch.challenge;
  q.authority_id = (flags & 8) ? in.bytes<32>() : authority_id();
  q.requested_subnet = p.credentials.grant.subnet;
  if (flags & 0x10) {
    const uint8_t requested = in.u8();
    q.requested_subnet = subnet_of(requested, in.le<uint32_t>());
  }
  q.requested_rights = rights_of(in.u8());
  q.signature = memo_sign((flags & 0x20) ? issuer_key() : requester_key(), q.signed_message());
  return p;
}

}  // namespace qel::fuzzing
