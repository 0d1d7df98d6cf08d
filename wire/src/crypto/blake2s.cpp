/*
 * Wraps libb2 to give one-shot and incremental BLAKE2s-256, and builds HMAC on two incremental
 * hashers. Any nonzero return from the library is treated as a broken invariant and reported
 * through `bug`. `HmacBlake2s` absorbs the padded key into an inner and an outer `Blake2s` when it
 * is built, streams data into the inner one, and on `finalize` hashes the inner digest through the
 * outer one. `hmac_blake2s` chains those three calls. The padded keys, the inner digest and the
 * hasher state are wiped once they are no longer needed.
 */
#include "wire/src/crypto/blake2s.hpp"

#include "wire/src/bug.hpp"

#include <blake2.h>

#include <cstring>

namespace qel::wire {
namespace {

// The header keeps libb2's state in a raw 192-byte array, and `as_state` relies on it fitting;
// this assertion stops the build if `blake2s_state` is larger.
static_assert(sizeof(blake2s_state) <= 192, "Blake2s::state_ is too small for libb2's state");

void check_key(std::span<const uint8_t> key) {
  // Lengths outside 1..32 are a caller bug, not a runtime error, for both the one-shot and the
  // incremental keyed forms.
  if (key.empty() || key.size() > kBlake2sMaxKeyLen) bug("BLAKE2s key of {} bytes (must be 1 to 32)", key.size());
}

// The cast is usable only because of the size check above and the `alignas(64)` on the member.
blake2s_state* as_state(std::array<uint8_t, 192>& raw) { return reinterpret_cast<blake2s_state*>(raw.data()); }

}  // namespace

Blake2sDigest blake2s(std::span<const uint8_t> data) {
  Blake2sDigest out{};
  if (::blake2s(out.data(), data.data(), nullptr, out.size(), data.size(), 0) != 0) bug("BLAKE2s failed");
  return out;
}

Blake2sDigest blake2s_keyed(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  check_key(key);
  Blake2sDigest out{};
  if (::blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size()) != 0) bug("BLAKE2s failed");
  return out;
}

Blake2s::Blake2s() {
  // The whole 192-byte buffer is zeroed first, so the bytes that libb2's state does not cover are
  // defined when the copy constructor copies the array.
  state_.fill(0);
  if (blake2s_init(as_state(state_), kBlake2sLen) != 0) bug("BLAKE2s init failed");
}

Blake2s::Blake2s(std::span<const uint8_t> key) {
  check_key(key);
  state_.fill(0);
  if (blake2s_init_key(as_state(state_), kBlake2sLen, key.data(), key.size()) != 0) bug("BLAKE2s init failed");
}

// Copies the whole buffer, so the copy carries on from the same point as `other`.
Blake2s::Blake2s(const Blake2s& other) : state_(other.state_) {}

Blake2s& Blake2s::operator=(const Blake2s& other) {
  if (this != &other) state_ = other.state_;
  return *this;
}

// The state can hold key material, since keyed init places the key block in it, so it is wiped on
// release.
Blake2s::~Blake2s() { secure_wipe(state_); }

Blake2s& Blake2s::update(std::span<const uint8_t> data) {
  if (blake2s_update(as_state(state_), data.data(), data.size()) != 0) bug("BLAKE2s update failed");
  return *this;
}

Blake2sDigest Blake2s::finalize() {
  Blake2sDigest out{};
  // libb2 refuses a second final call on the same state; that is taken as misuse of the object.
  if (blake2s_final(as_state(state_), out.data(), out.size()) != 0) bug("BLAKE2s finalised twice");
  return out;
}

namespace {

// K' for HMAC: the key itself when it fits a block, else its hash; zero-padded to one block.
std::array<uint8_t, kBlake2sBlockLen> hmac_block_key(std::span<const uint8_t> key) {
  // Example: a 20-byte key fills bytes 0..19 and leaves 20..63 zero. A 100-byte key becomes its
  // 32-byte digest followed by 32 zeros. An empty key gives 64 zero bytes.
  std::array<uint8_t, kBlake2sBlockLen> block{};
  if (key.size() > kBlake2sBlockLen) {
    const Blake2sDigest hashed = blake2s(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  return block;
}

}  // namespace

HmacBlake2s::HmacBlake2s(std::span<const uint8_t> key) {
  std::array<uint8_t, kBlake2sBlockLen> block = hmac_block_key(key);
  std::array<uint8_t, kBlake2sBlockLen> pad;
  // ipad: the first block the inner hasher absorbs.
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  inner_.update(pad);
  // opad reuses the same buffer; it becomes the outer hasher's first block.
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  outer_.update(pad);
  secure_wipe(pad);
  secure_wipe(block);
}

HmacBlake2s& HmacBlake2s::update(std::span<const uint8_t> data) {
  inner_.update(data);
  return *this;
}

Blake2sDigest HmacBlake2s::finalize() {
  // Finishes both hashers, so the object cannot be finalised again.
  Blake2sDigest inner = inner_.finalize();
  outer_.update(inner);
  secure_wipe(inner);
  return outer_.finalize();
}

Blake2sDigest hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return HmacBlake2s(key).update(data).finalize();
}

}  // namespace qel::wire
