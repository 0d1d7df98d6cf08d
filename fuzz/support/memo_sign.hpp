#pragma once
// Ed25519 signing for fixtures that sign what an input describes: a mutated input mostly asks
// again for signatures an input before it asked for, and signing costs more than most of what the
// input exercises. Ed25519 signatures are deterministic, so a remembered one is the one signing
// would give.
//
// The memory is a fixed table made once (no allocation per input, so an input that signs
// something new does not end with more allocations than it started with): one slot per hash of
// key and message, overwritten by the next signature that hashes there. Each slot holds the
// message's 32-byte BLAKE2b digest under the key, so a slot answers only for its own key and
// message. Only the fixtures sign through it: verifying stays the code under test's own work.
// Thread-safe.

#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/crypto/sodium.hpp"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

namespace qel::fuzzing {

class SignatureMemo {
 public:
  static constexpr std::size_t kSlots = 4096;

  wire::Ed25519Signature sign(const wire::Ed25519SigningKey& key, std::span<const uint8_t> message) {
    Digest digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, key.public_key().data(), key.public_key().size());
    crypto_generichash_update(&state, message.data(), message.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    uint64_t index = 0;
    std::memcpy(&index, digest.data(), sizeof index);
    Slot& slot = slots_[index % kSlots];
    std::lock_guard lock(mu_);
    if (!slot.used || slot.digest != digest) {
      slot.signature = key.sign(message);
      slot.digest = digest;
      slot.used = true;
    }
    return slot.signature;
  }

 private:
  using Digest = std::array<uint8_t, 32>;
  struct Slot {
    Digest digest{};
    wire::Ed25519Signature signature{};
    bool used = false;
  };

  std::mutex mu_;
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
};

// The process's one memo, made on first use.
inline wire::Ed25519Signature memo_sign(const wire::Ed25519SigningKey& key, std::span<const uint8_t> message) {
  static SignatureMemo* memo = [] {
    wire::ensure_sodium();
    return new SignatureMemo();
  }();
  return memo->sign(key, message);
}

}  // namespace qel::fuzzing
