/*
 * Implements SipHash with a 64-bit output over little-endian 8-byte words; the 1-3 and 2-4
 * variants share the template and differ only in round counts. Per-thread map keys are drawn once
 * from the random source.
 */
#include "wire/src/crypto/siphash.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/random.hpp"

namespace qel::wire {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  // The key's words are XORed with four fixed constants: k0 feeds v0 and v2, k1 feeds v1 and v3.
  explicit SipState(const SipKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// SipHash-c-d with a 64-bit output.
template <int C, int D>
uint64_t siphash(const SipKey& key, std::span<const uint8_t> data) {
  SipState s(key);
  const std::size_t n = data.size();
  // whole is n rounded down to a multiple of 8; e.g. 13 bytes give one full block and a 5-byte
  // tail.
  const std::size_t whole = n - n % 8;
  const uint8_t* p = data.data();
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le<uint64_t>(p + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // Last block: the remaining bytes, little-endian, with the length's low byte on top.
  uint64_t b = static_cast<uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n - whole; ++i) b |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= b;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= b;
  // Flipping the low byte of v2 marks the start of finalisation before the D rounds.
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

SipKey SipKey::from_bytes(std::span<const uint8_t, 16> bytes) {
  return SipKey{load_le<uint64_t>(bytes.data()), load_le<uint64_t>(bytes.data() + 8)};
}

SipKey SipKey::random() {
  std::array<uint8_t, 16> bytes{};
  random_bytes_or_fatal(bytes, "FATAL: hash map key getrandom failure ({}); aborting to avoid predictable hash keys");
  return from_bytes(bytes);
}

SipKey SipKey::next_for_thread() {
  // The thread_local key is drawn on the thread's first call only; later calls increment k0, which
  // wraps at 2^64.
  thread_local SipKey next = random();
  const SipKey out = next;
  next.k0 += 1;
  return out;
}

uint64_t siphash13(const SipKey& key, std::span<const uint8_t> data) { return siphash<1, 3>(key, data); }
uint64_t siphash24(const SipKey& key, std::span<const uint8_t> data) { return siphash<2, 4>(key, data); }

}  // namespace qel::wire
