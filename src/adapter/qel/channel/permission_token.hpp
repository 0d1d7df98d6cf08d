#pragma once
// Channel permission tokens and the verification of a token chain.
//
// A token is a fixed 169-byte record (integers little-endian) signed by its issuer with Ed25519
// over its first 105 bytes, with no label:
//   issuer 32 | subject 32 | rights u32 | scope u64 | generation u32 | not_before u64 |
//   not_after u64 | depth u8 | nonce u64 | signature 64
// A chain travels as a count byte (1 to 8) followed by that many tokens; the first token is
// issued by a trusted key, each later one by the subject of the one before, and the last names
// the subscriber.
//
// Signatures are always verified, strictly (canonical S, no small-order key or R): there is no
// way to accept a chain on its structure alone. Pure functions and thread-safe tables; the
// verification reads the wall clock of the `Clock` it is given.

#include "wire/src/clock.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/result.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::channel {

inline constexpr size_t kPermissionTokenLen = 169;
inline constexpr size_t kPermissionTokenSignedLen = 105;
inline constexpr size_t kMaxTokenChainLen = 8;
inline constexpr uint64_t kMaxTokenLifetimeSecs = 31'536'000;  // 365 days

// Rights bits.
inline constexpr uint32_t kRightSubscribe = 1u << 1;  // what a subscription requires
inline constexpr uint32_t kRightDelegate = 1u << 3;   // the subject may issue further tokens
inline constexpr uint32_t kRightAnyScope = 1u << 4;   // valid for every scope

using PublicKey = wire::Ed25519PublicKey;

struct PermissionToken {
  PublicKey issuer{};
  PublicKey subject{};
  uint32_t rights = 0;
  uint64_t scope = 0;
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint8_t depth = 0;
  uint64_t nonce = 0;
  wire::Ed25519Signature signature{};

  std::array<uint8_t, kPermissionTokenLen> encode() const;
  // The first 105 bytes of the encoding: what the issuer signs.
  std::array<uint8_t, kPermissionTokenSignedLen> signed_bytes() const;
  // Exactly 169 bytes, else absent. Any content decodes; verification judges it.
  static std::optional<PermissionToken> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

// The scope hash of a channel: XXH3-64 (seed 0) of "{first}#{second}".
uint64_t channel_scope_hash(std::string_view first, std::string_view second);

struct TokenChainError {
  // The values are the wire codes; success is 255 (`kTokenChainOk`).
  enum class Kind : uint8_t {
    InvalidSignature = 0,
    NotYetValid = 1,
    Expired = 2,
    NotDelegable = 4,
    Unauthorized = 5,
    Revoked = 6,
    Malformed = 7,
    LifetimeTooLong = 10,
  };
  Kind kind;

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string text() const;
  friend bool operator==(const TokenChainError&, const TokenChainError&) = default;
};

inline constexpr uint8_t kTokenChainOk = 255;

// A chain as it travels: count byte 1 to 8, then exactly that many tokens and nothing after.
// Anything else is `Malformed`.
Result<std::vector<PermissionToken>, TokenChainError> parse_token_chain(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_token_chain(std::span<const PermissionToken> tokens);

// Each issuer's token floor: tokens of a smaller generation are revoked. Floors only rise.
// Thread-safe.
class TokenFloors {
 public:
  // 0 for an issuer without a floor.
  uint32_t floor_of(const PublicKey& issuer) const;
  // Raises the issuer's floor to `floor`; a lower value changes nothing.
  void raise(const PublicKey& issuer, uint32_t floor);

 private:
  wire::ShardedMap<PublicKey, uint32_t> floors_;
};

struct TokenChainCheck {
  uint32_t required_rights = kRightSubscribe;
  uint64_t scope = 0;
  PublicKey expected_subject{};
  std::span<const PublicKey> trusted_issuers;
  const TokenFloors* floors = nullptr;  // none: every floor is 0
  uint64_t skew_secs = 0;
};

// Checks, in order: an empty chain (`Malformed`); the first issuer is trusted and the last
// subject is the expected one (`Unauthorized`), before any signature is verified; then each
// token: signature, validity window with skew, lifetime, floor, rights and scope; then each
// adjacent pair: link, delegation right, strictly smaller depth, window nested in the parent's.
// `now` is the clock's wall time in whole seconds since the Unix epoch (0 before it).
Status<TokenChainError> verify_token_chain(std::span<const PermissionToken> tokens, const TokenChainCheck& check,
                                           const Clock& clock);

// The code of a verification: 255 on success, else the error's code.
inline uint8_t token_chain_code(const Status<TokenChainError>& r) { return r.ok() ? kTokenChainOk : r.error().code(); }

}  // namespace qel::channel
