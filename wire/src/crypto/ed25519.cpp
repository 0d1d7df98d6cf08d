#include "wire/src/crypto/ed25519.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/sodium.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <sodium.h>

namespace qel::wire {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Public keys that passed the subgroup check of `ed25519_verify_strict`. The check is a scalar
// multiplication, as costly as the verification itself, and a node verifies the same few signers
// (its authorities, its peers) over and over. A key is kept only once it passed, in the slot its
// first bytes pick, until another passing key takes that slot; a key that fails is checked every time.
class StrictKeyMemo {
 public:
  bool holds(std::span<const uint8_t, kEd25519PublicKeyLen> key) {
    MutexLock lock(mu_);
    const Slot& slot = slots_[index(key)];
    return slot.used && std::equal(key.begin(), key.end(), slot.key.begin());
  }

  void remember(std::span<const uint8_t, kEd25519PublicKeyLen> key) {
    MutexLock lock(mu_);
    Slot& slot = slots_[index(key)];
    std::copy(key.begin(), key.end(), slot.key.begin());
    slot.used = true;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    Ed25519PublicKey key{};
    bool used = false;
  };

  static std::size_t index(std::span<const uint8_t, kEd25519PublicKeyLen> key) {
    return (key[0] ^ key[7] ^ key[13] ^ key[29]) % kSlots;
  }

  Mutex mu_;
  std::array<Slot, kSlots> slots_ QEL_GUARDED_BY(mu_);
};

bool public_key_is_strict_valid(std::span<const uint8_t, kEd25519PublicKeyLen> key) {
  static StrictKeyMemo* const memo = new StrictKeyMemo();
  if (memo->holds(key)) return true;
  if (!ed25519_point_is_strict_valid(key)) return false;
  memo->remember(key);
  return true;
}

}  // namespace

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const uint8_t, kEd25519SeedLen> seed) {
  ensure_sodium();
  Ed25519SigningKey key;
  if (crypto_sign_seed_keypair(key.public_key_.data(), key.expanded_.data(), seed.data()) != 0) {
    bug("Ed25519 key expansion failed");
  }
  return key;
}

Result<Ed25519SigningKey, RandomError> Ed25519SigningKey::generate() {
  Secret<kEd25519SeedLen> seed;
  auto filled = random_bytes(seed.span());
  if (!filled) return filled.error();
  return from_seed(seed.span());
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const uint8_t> message) const {
  ensure_sodium();
  Ed25519Signature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded_.data()) != 0) {
    panic("signature operation failed");
  }
  return signature;
}

bool ed25519_verify(std::span<const uint8_t, kEd25519PublicKeyLen> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, kEd25519SignatureLen> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool ed25519_point_is_strict_valid(std::span<const uint8_t, 32> point) {
  ensure_sodium();
  // Canonical encoding, on the curve, not of small order, in the prime-order subgroup.
  return crypto_core_ed25519_is_valid_point(point.data()) == 1;
}

bool ed25519_point_decodes(std::span<const uint8_t, 32> point) {
  ensure_sodium();
  // y >= p = 2^255 - 19 (sign bit ignored) is not a canonical field element.
  bool y_at_least_p = (point[31] & 0x7f) == 0x7f && point[0] >= 0xed;
  for (std::size_t i = 1; i < 31 && y_at_least_p; ++i) y_at_least_p = point[i] == 0xff;
  if (y_at_least_p) return false;
  // Point addition decodes both operands and refuses one that is not on the curve.
  static constexpr std::array<uint8_t, 32> kBase = {
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
  };
  std::array<uint8_t, 32> sum{};
  return crypto_core_ed25519_add(sum.data(), point.data(), kBase.data()) == 0;
}

bool ed25519_scalar_is_canonical(std::span<const uint8_t, 32> scalar) {
  for (std::size_t i = 32; i-- > 0;) {
    if (scalar[i] < kGroupOrder[i]) return true;
    if (scalar[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

bool ed25519_verify_strict(std::span<const uint8_t, kEd25519PublicKeyLen> public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t, kEd25519SignatureLen> signature) {
  if (!ed25519_scalar_is_canonical(signature.last<32>())) return false;
  if (!public_key_is_strict_valid(public_key)) return false;
  // R needs no check of its own: verification compares R's bytes with the canonical encoding of
  // [S]B - [h]A, which lies in the prime-order subgroup once A does. An R off the subgroup, of small
  // order or not canonically encoded can never equal it.
  return ed25519_verify(public_key, message, signature);
}

}  // namespace qel::wire
