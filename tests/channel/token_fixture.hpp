/*
 * Builds deterministic keys from one seed byte, and signed PermissionTokens whose fields all come
 * from the caller except the nonce, which is fixed. Signing fills in the issuer before taking
 * signed_bytes, so signed_bytes reads the issuer the token will carry.
 */
#pragma once
// Keys and signed permission tokens for channel tests.

#include "src/adapter/qel/channel/permission_token.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "tests/support/test_keys.hpp"

#include <array>
#include <cstdint>

namespace qel::channel::test {

inline wire::Ed25519SigningKey key(uint8_t seed_byte) { return ::qel::testing::key_of(seed_byte); }

inline void sign(PermissionToken& t, const wire::Ed25519SigningKey& issuer) {
  t.issuer = issuer.public_key();
  const auto msg = t.signed_bytes();
  t.signature = issuer.sign(msg);
}

// A token from `issuer` to `subject`, valid over [not_before, not_after), signed.
inline PermissionToken token(const wire::Ed25519SigningKey& issuer, const PublicKey& subject, uint32_t rights,
                             uint64_t scope, uint64_t not_before, uint64_t not_after, uint8_t depth = 0,
                             uint32_t generation = 0) {
  PermissionToken t;
  t.subject = subject;
  t.rights = rights;
  t.scope = scope;
  t.generation = generation;
  t.not_before = not_before;
  t.not_after = not_after;
  t.depth = depth;
  t.nonce = 0x1122334455667788ull;
  sign(t, issuer);
  return t;
}

}  // namespace qel::channel::test
