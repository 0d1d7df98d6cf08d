/*
 * Helpers that build the inputs the subnet tests need: filled 32-byte arrays, authorities, signed
 * floor records and grants, a session table entry that looks like a finished handshake, and
 * decoded hex vectors. Each signing helper fills in the signer or issuer before it builds the
 * message to sign, so the result verifies as it stands.
 */
#pragma once
// Keys, authorities and signed records for the subnet tests.

#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/subnet/auth_message.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/peer_session.hpp"
#include "tests/support/test_keys.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::subnet::testing {

using ::qel::testing::key_of;

// Every byte equals fill; the tests use this for authority ids and subject keys, as in
// bytes32(0xA1).
inline std::array<uint8_t, 32> bytes32(uint8_t fill) {
  std::array<uint8_t, 32> a{};
  a.fill(fill);
  return a;
}

// Argument order differs from SubnetAuthority's: roots come first there, then id and lifetime. The
// default lifetime of 2'592'000 is passed through unchanged.
inline SubnetAuthority authority_of(const AuthorityId& id, std::vector<RootKey> roots,
                                    uint64_t max_lifetime = 2'592'000) {
  return SubnetAuthority{std::move(roots), id, max_lifetime};
}

template <typename Record>
Record signed_record(Record r, const wire::Ed25519SigningKey& key) {
  r.signer = key.public_key();
  r.signature = key.sign(subnet_record_signed_message(SubnetAuthMessage(r)));
  return r;
}

inline SubnetFloorRecord subnet_floor(const AuthorityId& authority, uint32_t epoch, SubnetId subnet, uint64_t sequence,
                                      uint32_t floor, const wire::Ed25519SigningKey& key) {
  SubnetFloorRecord r;
  r.authority_id = authority;
  r.topology_epoch = epoch;
  r.subnet = subnet;
  r.sequence = sequence;
  r.floor = floor;
  return signed_record(r, key);
}

inline SubjectFloorRecord subject_floor(const AuthorityId& authority, uint32_t epoch, SubnetId subnet,
                                        const std::array<uint8_t, 32>& subject, uint8_t rights, uint64_t sequence,
                                        uint32_t floor, const wire::Ed25519SigningKey& key) {
  SubjectFloorRecord r;
  r.authority_id = authority;
  r.topology_epoch = epoch;
  r.subnet = subnet;
  r.subject = subject;
  r.rights = rights;
  r.sequence = sequence;
  r.floor = floor;
  return signed_record(r, key);
}

// Same order as signed_record: the issuer becomes the key's public key before the message is
// built.
inline SubnetGrant sign_grant(SubnetGrant g, const wire::Ed25519SigningKey& key) {
  g.issuer = key.public_key();
  g.signature = key.sign(g.signed_message());
  return g;
}

// Unlike sign_grant, this leaves every field but the signature as the caller set it, and signs
// with the root key.
inline IssuerGrant sign_issuer_grant(IssuerGrant g, const wire::Ed25519SigningKey& root) {
  g.signature = root.sign(g.signed_message());
  return g;
}

// Puts a direct session with id `session_id` for `node` into the session table (replacing the one
// there), as a finished handshake would.
inline void install_session(mesh::SessionTable& sessions, uint64_t node, uint64_t session_id) {
  wire::SessionKeys keys;
  keys.session_id = session_id;
  const auto addr = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000));
  auto s = std::make_shared<wire::PeerSession>(keys, addr, 4, false, 0);
  // The callback overwrites an existing entry through e, or fills ins when the node has none, so a
  // repeated call replaces the session.
  sessions.update(node, [&](mesh::SessionTableEntry* e, std::optional<mesh::SessionTableEntry>& ins) {
    mesh::SessionTableEntry entry{mesh::SessionRoute::direct(addr), s, node, {}, 0};
    if (e) {
      *e = entry;
    } else {
      ins = entry;
    }
    return 0;
  });
}

inline std::vector<uint8_t> unhex(const std::string& text) {
  auto r = wire::hex_decode(text);
  // A malformed vector calls bug() instead of yielding an empty vector that a test could compare
  // against.
  if (!r) bug("bad hex in a test vector");
  return std::move(r).value();
}

// `count` copies of one hex byte.
inline std::string rep(const char* hex_byte, std::size_t count) {
  std::string out;
  // rep("ab", 3) gives "ababab".
  for (std::size_t i = 0; i < count; ++i) out += hex_byte;
  return out;
}

}  // namespace qel::subnet::testing
