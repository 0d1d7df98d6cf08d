// Organisation-scoped announcements: decoding any bytes and opening what decodes never faults.
//
// Byte 0 picks the mode. Even: the rest is a wire form; it decodes exactly when its shape is
// right, encodes back to itself, and opening it returns a verdict. Odd: the rest is a plaintext
// that a key holder seals and signs properly, so the framing checks behind the tag see arbitrary
// bytes; an accepted payload must be the one its length prefix names, and sealing it again must
// open to the same payload.
#include "src/adapter/qel/behavior/org_scoped_ann.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/aead.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel::identity;
using namespace qel::behavior;

std::array<uint8_t, 32> fill(uint8_t v) {
  std::array<uint8_t, 32> a{};
  a.fill(v);
  return a;
}

const EntityKeypair& signer() {
  static const EntityKeypair kp = EntityKeypair::from_signing_key(qel::wire::Ed25519SigningKey::from_seed(fill(7)));
  return kp;
}

const std::array<uint8_t, 32> kKey = fill(0x42);

void check_wire_form(std::span<const uint8_t> data) {
  const auto decoded = OrgScopedAnnouncement::decode(data);
  const bool shaped = data.size() >= 391 && data[0] == 1 &&
                      data.size() == std::size_t{391} + qel::wire::load_le<uint16_t>(data.data() + 325);
  if (decoded.ok() != shaped) __builtin_trap();
  if (!decoded) return;
  const auto encoded = decoded->encode();
  if (encoded.size() != data.size() || std::memcmp(encoded.data(), data.data(), data.size()) != 0) __builtin_trap();
  (void)decoded->verify_signature();
  (void)decoded->open(kKey);
}

void check_plaintext(std::span<const uint8_t> plaintext) {
  if (plaintext.size() > 6000) return;
  OrgScopedAnnouncement r;
  r.signer = signer().entity_id();
  r.owner_org = fill(1);
  r.audience = fill(2);
  r.grant_id = fill(3);
  r.sequence = 4;
  r.expires_at = 5;
  std::array<uint8_t, 144> ad{};
  uint8_t* p = std::copy(r.signer.bytes().begin(), r.signer.bytes().end(), ad.data());
  p = std::copy(r.owner_org.begin(), r.owner_org.end(), p);
  p = std::copy(r.audience.begin(), r.audience.end(), p);
  p = std::copy(r.grant_id.begin(), r.grant_id.end(), p);
  qel::wire::store_le<uint64_t>(p, r.sequence);
  qel::wire::store_le<uint64_t>(p + 8, r.expires_at);
  r.ciphertext.assign(plaintext.begin(), plaintext.end());
  r.ciphertext.resize(plaintext.size() + 16);
  qel::wire::xchacha20poly1305_seal(kKey, r.nonce, ad, std::span<uint8_t>(r.ciphertext.data(), plaintext.size()),
                                    std::span<uint8_t, 16>(r.ciphertext.data() + plaintext.size(), 16));
  r.signature = signer().sign(r.signed_message());

  const auto opened = r.open(kKey);
  if (!opened) return;
  const std::size_t len = qel::wire::load_le<uint16_t>(plaintext.data());
  if (opened->size() != len || !std::equal(opened->begin(), opened->end(), plaintext.begin() + 2)) __builtin_trap();

  const auto again = OrgScopedAnnouncement::seal(signer(), r.owner_org, r.owner_cert, r.audience, r.grant_id, kKey,
                                                 r.sequence, r.expires_at, *opened);
  if (!again) __builtin_trap();
  const auto reopened = again->open(kKey);
  if (!reopened || *reopened != *opened || again->ciphertext.size() != plaintext.size() + 16) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_wire_form(rest);
  } else {
    check_plaintext(rest);
  }
  return 0;
}
