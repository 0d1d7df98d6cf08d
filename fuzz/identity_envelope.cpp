// Identity envelope opener: any input is refused with an error value or opens without a fault;
// whatever decodes encodes back to the same bytes, and whatever opens is the signer's own full key
// with the expected origin hash. The input is opened as it is, and also XORed into a valid envelope
// so the checks behind the attestation are reached: exactly the zero mask opens.
#include "src/adapter/qel/identity/identity_envelope.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline namespace QEL_TEST_LOCAL {

using namespace qel::identity;

struct Fixture {
  qel::wire::X25519Keypair recipient;
  EnvelopeBinding binding{};
  EntityKeypair daemon = EntityKeypair::generate();
  std::array<uint8_t, kIdentityEnvelopeLen> valid{};

  Fixture() {
    std::array<uint8_t, 32> secret{};
    secret.fill(0x22);
    recipient = qel::wire::X25519Keypair::from_secret(secret);
    for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<uint8_t>(0xa0 + i);
    auto sealed = IdentityEnvelope::seal(binding, daemon, recipient.public_key);
    if (!sealed) __builtin_trap();
    valid = sealed->encode();
  }
};

// Returns whether the bytes opened.
bool open_checked(const Fixture& f, std::span<const uint8_t> bytes) {
  const auto decoded = IdentityEnvelope::decode(bytes);
  if (decoded.ok() != (bytes.size() == kIdentityEnvelopeLen && bytes[0] == kIdentityEnvelopeVersion)) {
    __builtin_trap();
  }
  if (!decoded) return false;
  const auto encoded = decoded->encode();
  if (std::memcmp(encoded.data(), bytes.data(), bytes.size()) != 0) __builtin_trap();
  const auto opened = decoded->open(f.binding, f.daemon.origin_hash(), f.recipient);
  if (!opened) return false;
  if (opened->entity_id() != decoded->signer() || opened->origin_hash() != f.daemon.origin_hash() ||
      opened->is_read_only()) {
    __builtin_trap();
  }
  return true;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  (void)open_checked(fixture, std::span<const uint8_t>(data, size));

  auto masked = fixture.valid;
  const std::size_t n = std::min(size, masked.size());
  for (std::size_t i = 0; i < n; ++i) masked[i] ^= data[i];
  const bool zero_mask = std::all_of(data, data + n, [](uint8_t b) { return b == 0; });
  if (open_checked(fixture, masked) != zero_mask) __builtin_trap();
  return 0;
}
