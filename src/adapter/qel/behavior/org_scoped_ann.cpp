#include "src/adapter/qel/behavior/org_scoped_ann.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <limits>

namespace qel::behavior {
namespace {

using identity::kEntityIdLen;
using identity::kOrgCertLen;

using wire::load_le;
using wire::store_le;
using Kind = ScopedAnnouncementError::Kind;

constexpr std::size_t kLengthPrefixLen = 2;
constexpr std::size_t kWireMinLen = kScopedAnnouncementHeaderLen + wire::kEd25519SignatureLen;  // 391

static_assert(kScopedAnnouncementMaxBuckets * kScopedAnnouncementBucket - kLengthPrefixLen ==
              kScopedAnnouncementMaxPayload);
static_assert(kScopedAnnouncementMaxCiphertext <= std::numeric_limits<uint16_t>::max());

// Wipes a buffer that held plaintext when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { wire::secure_wipe(buffer_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<uint8_t>& buffer_;
};

// 256 × ceil((len + 2) / 256), saturating at the largest size.
std::size_t padded_length(std::size_t len) {
  const std::size_t buckets =
      len / kScopedAnnouncementBucket +
      (len % kScopedAnnouncementBucket + kLengthPrefixLen + kScopedAnnouncementBucket - 1) / kScopedAnnouncementBucket;
  if (buckets > std::numeric_limits<std::size_t>::max() / kScopedAnnouncementBucket) {
    return std::numeric_limits<std::size_t>::max();
  }
  return buckets * kScopedAnnouncementBucket;
}

std::array<uint8_t, kScopedAnnouncementAadLen> associated_data(const identity::EntityId& signer, const identity::OrgId& owner_org,
                                                               const AudienceId& audience, const GrantId& grant_id,
                                                               uint64_t sequence, uint64_t expires_at) {
  std::array<uint8_t, kScopedAnnouncementAadLen> ad{};
  uint8_t* p = ad.data();
  p = std::copy(signer.bytes().begin(), signer.bytes().end(), p);
  p = std::copy(owner_org.begin(), owner_org.end(), p);
  p = std::copy(audience.begin(), audience.end(), p);
  p = std::copy(grant_id.begin(), grant_id.end(), p);
  store_le<uint64_t>(p, sequence);
  store_le<uint64_t>(p + 8, expires_at);
  return ad;
}

}  // namespace

std::string ScopedAnnouncementError::text() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("scoped announcement payload too large: {} bytes (max {})", size, max);
    case Kind::Crypto: return "scoped announcement sealing or authentication failed";
    case Kind::Malformed: return "malformed scoped announcement payload";
    case Kind::InvalidSignature: return "scoped announcement signature does not verify";
    case Kind::InvalidEncoding: return "invalid scoped announcement wire format";
    case Kind::PublicOnly: return "cannot sign a scoped announcement with a public-only keypair";
  }
  return "unknown scoped announcement error";
}

Result<OrgScopedAnnouncement, ScopedAnnouncementError> OrgScopedAnnouncement::seal(
    const identity::EntityKeypair& signer, const identity::OrgId& owner_org, const identity::OrgCert& owner_cert, const AudienceId& audience,
    const GrantId& grant_id, std::span<const uint8_t, wire::kAeadKeyLen> key, uint64_t sequence, uint64_t expires_at,
    std::span<const uint8_t> payload) {
  const auto ad = associated_data(signer.entity_id(), owner_org, audience, grant_id, sequence, expires_at);

  ScopedAnnouncementNonce nonce{};
  wire::random_bytes_or_fatal(nonce, "FATAL: scoped-announcement nonce getrandom failure ({}); aborting to avoid nonce reuse");

  const std::size_t padded = padded_length(payload.size());
  if (padded > kScopedAnnouncementMaxBuckets * kScopedAnnouncementBucket) return ScopedAnnouncementError::too_large(padded);

  // Plaintext, sealed in place: the buffer holds ciphertext from here on, then the tag.
  std::vector<uint8_t> sealed(padded + wire::kAeadTagLen, 0);
  store_le<uint16_t>(sealed.data(), static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), sealed.begin() + kLengthPrefixLen);
  wire::xchacha20poly1305_seal(key, nonce, ad, std::span<uint8_t>(sealed.data(), padded),
                               std::span<uint8_t, wire::kAeadTagLen>(sealed.data() + padded, wire::kAeadTagLen));

  OrgScopedAnnouncement record;
  record.signer = signer.entity_id();
  record.owner_org = owner_org;
  record.owner_cert = owner_cert;
  record.audience = audience;
  record.grant_id = grant_id;
  record.sequence = sequence;
  record.expires_at = expires_at;
  record.nonce = nonce;
  record.ciphertext = std::move(sealed);

  auto signature = signer.try_sign(record.signed_message());
  if (!signature) return ScopedAnnouncementError::of(Kind::PublicOnly);
  record.signature = *signature;
  return record;
}

Result<std::vector<uint8_t>, ScopedAnnouncementError> OrgScopedAnnouncement::open(
    std::span<const uint8_t, wire::kAeadKeyLen> key) const {
  const std::size_t c = ciphertext.size();
  if (c < wire::kAeadTagLen) return ScopedAnnouncementError::of(Kind::Malformed);
  const std::size_t padded = c - wire::kAeadTagLen;
  if (padded > kScopedAnnouncementMaxPadded) return ScopedAnnouncementError::too_large(padded);

  const auto ad = associated_data(signer, owner_org, audience, grant_id, sequence, expires_at);
  std::vector<uint8_t> plain(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(padded));
  WipeOnExit wipe(plain);
  const auto tag = std::span<const uint8_t>(ciphertext).subspan(padded).first<wire::kAeadTagLen>();
  if (!wire::xchacha20poly1305_open(key, nonce, ad, plain, tag)) return ScopedAnnouncementError::of(Kind::Crypto);

  if (c < kScopedAnnouncementMinCiphertext || c % kScopedAnnouncementBucket != wire::kAeadTagLen) {
    return ScopedAnnouncementError::of(Kind::Malformed);
  }
  const std::size_t len = load_le<uint16_t>(plain.data());
  if (padded_length(len) != padded) return ScopedAnnouncementError::of(Kind::Malformed);
  const auto padding = std::span<const uint8_t>(plain).subspan(kLengthPrefixLen + len);
  if (!std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; })) {
    return ScopedAnnouncementError::of(Kind::Malformed);
  }
  const auto first = plain.begin() + kLengthPrefixLen;
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(len));
}

std::vector<uint8_t> OrgScopedAnnouncement::signed_message() const {
  const auto label = wire::labels::bytes(wire::labels::kOrgScopedAnnouncement);
  std::vector<uint8_t> out = encode_scoped_announcement(*this);
  out.insert(out.begin(), label.begin(), label.end());
  return out;
}

Status<ScopedAnnouncementError> OrgScopedAnnouncement::verify_signature() const {
  if (!wire::ed25519_verify_strict(signer.bytes(), signed_message(), signature)) {
    return ScopedAnnouncementError::of(Kind::InvalidSignature);
  }
  return Unit{};
}

std::vector<uint8_t> OrgScopedAnnouncement::encode() const {
  auto out = encode_scoped_announcement(*this);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

Result<OrgScopedAnnouncement, ScopedAnnouncementError> OrgScopedAnnouncement::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kWireMinLen || bytes[0] != kScopedAnnouncementVersion) {
    return ScopedAnnouncementError::of(Kind::InvalidEncoding);
  }
  const uint8_t* p = bytes.data();
  const std::size_t n = load_le<uint16_t>(p + 325);
  if (bytes.size() != kWireMinLen + n) return ScopedAnnouncementError::of(Kind::InvalidEncoding);

  OrgScopedAnnouncement r;
  r.signer = identity::EntityId(bytes.subspan<1, kEntityIdLen>());
  std::copy_n(p + 33, 32, r.owner_org.begin());
  auto cert = identity::OrgCert::decode(bytes.subspan(65, kOrgCertLen));
  if (!cert) bug("a 156-byte owner certificate did not decode: {}", cert.error());
  r.owner_cert = *cert;
  std::copy_n(p + 221, 32, r.audience.begin());
  std::copy_n(p + 253, 32, r.grant_id.begin());
  r.sequence = load_le<uint64_t>(p + 285);
  r.expires_at = load_le<uint64_t>(p + 293);
  std::copy_n(p + 301, kScopedAnnouncementNonceLen, r.nonce.begin());
  r.ciphertext.assign(p + kScopedAnnouncementHeaderLen, p + kScopedAnnouncementHeaderLen + n);
  std::copy_n(p + kScopedAnnouncementHeaderLen + n, wire::kEd25519SignatureLen, r.signature.begin());
  return r;
}

std::vector<uint8_t> encode_scoped_announcement(const OrgScopedAnnouncement& record) {
  const std::size_t n = record.ciphertext.size();
  if (n > std::numeric_limits<uint16_t>::max()) {
    bug("scoped announcement ciphertext of {} bytes does not fit its u16 length", n);
  }
  std::vector<uint8_t> out(kScopedAnnouncementHeaderLen + n);
  uint8_t* p = out.data();
  *p++ = kScopedAnnouncementVersion;
  p = std::copy(record.signer.bytes().begin(), record.signer.bytes().end(), p);
  p = std::copy(record.owner_org.begin(), record.owner_org.end(), p);
  const auto cert = record.owner_cert.encode();
  p = std::copy(cert.begin(), cert.end(), p);
  p = std::copy(record.audience.begin(), record.audience.end(), p);
  p = std::copy(record.grant_id.begin(), record.grant_id.end(), p);
  store_le<uint64_t>(p, record.sequence);
  store_le<uint64_t>(p + 8, record.expires_at);
  p += 16;
  p = std::copy(record.nonce.begin(), record.nonce.end(), p);
  store_le<uint16_t>(p, static_cast<uint16_t>(n));
  p += 2;
  std::copy(record.ciphertext.begin(), record.ciphertext.end(), p);
  return out;
}

}  // namespace qel::behavior
