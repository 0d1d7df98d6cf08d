/*
 * Encodes, decodes and verifies permission tokens and their chains. Each field has a fixed offset
 * in the 169-byte record, and signed_bytes is the prefix before the signature, so the signed text
 * is exactly what encode writes there. parse_token_chain splits a count-prefixed buffer into
 * tokens. verify_token_chain checks each token against a TokenChainCheck, then the links between
 * neighbours, and reads revocation floors from TokenFloors.
 */
#include "src/adapter/qel/channel/permission_token.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/saturating.hpp"
#include "wire/src/validity_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace qel::channel {
namespace {

namespace field {
// The offsets follow from the widths: two 32-byte keys end at 64, rights (4) at 68, scope (8) at
// 76, generation (4) at 80, the two times (8 each) at 96, depth (1) at 97 and nonce (8) at 105.
constexpr wire::FixedBytes<32> issuer{0};
constexpr wire::FixedBytes<32> subject{32};
constexpr wire::FixedInt<uint32_t> rights{64};
constexpr wire::FixedInt<uint64_t> scope{68};
constexpr wire::FixedInt<uint32_t> generation{76};
constexpr wire::FixedInt<uint64_t> not_before{80};
constexpr wire::FixedInt<uint64_t> not_after{88};
constexpr wire::FixedInt<uint8_t> depth{96};
constexpr wire::FixedInt<uint64_t> nonce{97};
constexpr wire::FixedBytes<64> signature{105};
// Pins the layout, so resizing a field without moving the signature fails the build.
static_assert(signature.offset == kPermissionTokenSignedLen && signature.end() == kPermissionTokenLen);
}  // namespace field

// Truncates to whole seconds: 1'999'999'999 ns gives 1.
uint64_t wall_secs(const Clock& clock) {
  return unix_nanos(clock.wall()) / 1'000'000'000ull;
}

Err<TokenChainError> fail(TokenChainError::Kind k) { return Err{TokenChainError{k}}; }

}  // namespace

std::array<uint8_t, kPermissionTokenLen> PermissionToken::encode() const {
  std::array<uint8_t, kPermissionTokenLen> out{};
  uint8_t* p = out.data();
  field::issuer.store(p, issuer);
  field::subject.store(p, subject);
  field::rights.store(p, rights);
  field::scope.store(p, scope);
  field::generation.store(p, generation);
  field::not_before.store(p, not_before);
  field::not_after.store(p, not_after);
  field::depth.store(p, depth);
  field::nonce.store(p, nonce);
  field::signature.store(p, signature);
  return out;
}

std::array<uint8_t, kPermissionTokenSignedLen> PermissionToken::signed_bytes() const {
  const auto all = encode();
  std::array<uint8_t, kPermissionTokenSignedLen> out{};
  std::copy_n(all.begin(), kPermissionTokenSignedLen, out.begin());
  return out;
}

std::optional<PermissionToken> PermissionToken::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPermissionTokenLen) return std::nullopt;
  const uint8_t* p = bytes.data();
  PermissionToken t;
  t.issuer = field::issuer.load(p);
  t.subject = field::subject.load(p);
  t.rights = field::rights.load(p);
  t.scope = field::scope.load(p);
  t.generation = field::generation.load(p);
  t.not_before = field::not_before.load(p);
  t.not_after = field::not_after.load(p);
  t.depth = field::depth.load(p);
  t.nonce = field::nonce.load(p);
  t.signature = field::signature.load(p);
  return t;
}

uint64_t channel_scope_hash(std::string_view first, std::string_view second) {
  const std::string text = fmt::format("{}#{}", first, second);
  return wire::xxh3_64({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string TokenChainError::text() const {
  switch (kind) {
    case Kind::InvalidSignature: return "permission token signature is invalid";
    case Kind::NotYetValid: return "permission token is not yet valid";
    case Kind::Expired: return "permission token has expired";
    case Kind::NotDelegable: return "permission token may not be delegated";
    case Kind::Unauthorized: return "permission token chain does not authorise this";
    case Kind::Revoked: return "permission token is revoked";
    case Kind::Malformed: return "permission token chain is malformed";
    case Kind::LifetimeTooLong: return "permission token lifetime exceeds 365 days";
  }
  // Reached only for a kind value outside the enumerators, such as one cast from an unknown wire
  // code.
  return "unknown permission token error";
}

Result<std::vector<PermissionToken>, TokenChainError> parse_token_chain(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(TokenChainError::Kind::Malformed);
  const size_t count = bytes[0];
  // A count of 2 needs exactly 1 + 2*169 = 339 bytes, so a trailing byte or a short buffer is
  // Malformed.
  if (count < 1 || count > kMaxTokenChainLen || bytes.size() != 1 + count * kPermissionTokenLen) {
    return fail(TokenChainError::Kind::Malformed);
  }
  std::vector<PermissionToken> tokens;
  tokens.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Each slice is exactly 169 bytes because of the size check above, so decode cannot come back
    // empty here.
    tokens.push_back(*PermissionToken::decode(bytes.subspan(1 + i * kPermissionTokenLen, kPermissionTokenLen)));
  }
  return tokens;
}

std::vector<uint8_t> encode_token_chain(std::span<const PermissionToken> tokens) {
  // Unlike in parsing, a bad count here is treated as a program error rather than a Malformed
  // result, and the count must fit in one byte.
  if (tokens.empty() || tokens.size() > kMaxTokenChainLen) bug("token chain of {} tokens", tokens.size());
  std::vector<uint8_t> out;
  out.reserve(1 + tokens.size() * kPermissionTokenLen);
  out.push_back(static_cast<uint8_t>(tokens.size()));
  for (const auto& t : tokens) {
    const auto e = t.encode();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

uint32_t TokenFloors::floor_of(const PublicKey& issuer) const { return floors_.get(issuer).value_or(0); }

void TokenFloors::raise(const PublicKey& issuer, uint32_t floor) {
  // The compare and the store happen inside one update call, so concurrent raises to 3 and 5 leave
  // 5 whichever runs first.
  floors_.update(issuer, [&](uint32_t* existing, std::optional<uint32_t>& insert) {
    if (existing) {
      *existing = std::max(*existing, floor);
    } else {
      insert = floor;
    }
    return 0;
  });
}

Status<TokenChainError> verify_token_chain(std::span<const PermissionToken> tokens, const TokenChainCheck& check,
                                           const Clock& clock) {
  using K = TokenChainError::Kind;
  if (tokens.empty()) return fail(K::Malformed);
  // These two checks need no cryptography, so a chain from an untrusted root or for another
  // subject is turned away before any signature work.
  if (std::find(check.trusted_issuers.begin(), check.trusted_issuers.end(), tokens.front().issuer) ==
      check.trusted_issuers.end()) {
    return fail(K::Unauthorized);
  }
  if (tokens.back().subject != check.expected_subject) return fail(K::Unauthorized);

  const uint64_t now = wall_secs(clock);
  for (const PermissionToken& t : tokens) {
    const auto msg = t.signed_bytes();
    // The signature is checked before the window, so a forged token reports InvalidSignature even
    // when it has also expired.
    if (!wire::ed25519_verify_strict(t.issuer, msg, t.signature)) return fail(K::InvalidSignature);
    switch (wire::window_position(now, t.not_before, t.not_after, check.skew_secs)) {
      case wire::WindowPosition::Before: return fail(K::NotYetValid);
      case wire::WindowPosition::After: return fail(K::Expired);
      case wire::WindowPosition::Inside: break;
    }
    // saturating_sub gives 0 when not_after precedes not_before, so an inverted window never
    // counts as too long.
    if (wire::saturating_sub(t.not_after, t.not_before) > kMaxTokenLifetimeSecs) return fail(K::LifetimeTooLong);
    // A token of generation 4 under a floor of 5 is Revoked. With no floors table every floor is
    // 0, so no token is revoked.
    const uint32_t floor = check.floors ? check.floors->floor_of(t.issuer) : 0;
    if (t.generation < floor) return fail(K::Revoked);
    if ((t.rights & check.required_rights) != check.required_rights) return fail(K::Unauthorized);
    // The any-scope bit waives the scope match. Without it, every token, not only the last, must
    // carry the check's scope.
    if ((t.rights & kRightAnyScope) == 0 && t.scope != check.scope) return fail(K::Unauthorized);
  }
  // The link checks run after the per-token loop, so a chain with a bad signature fails on that
  // even if its links are also broken.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const PermissionToken& parent = tokens[i];
    const PermissionToken& child = tokens[i + 1];
    if (parent.subject != child.issuer) return fail(K::Unauthorized);
    if ((parent.rights & kRightDelegate) == 0) return fail(K::NotDelegable);
    // Depth must fall strictly: a parent of depth 2 allows a child of depth 1 or 0, and a token of
    // depth 0 can have no child. The child's window must also sit inside its parent's.
    if (child.depth >= parent.depth || child.not_before < parent.not_before || child.not_after > parent.not_after) {
      return fail(K::Unauthorized);
    }
  }
  return Unit{};
}

}  // namespace qel::channel
