/*
 * Seals, opens, signs, encodes and decodes an organisation-scoped announcement. seal puts a 2-byte
 * length before the payload and pads it to whole 256-byte buckets. It then encrypts with
 * XChaCha20-Poly1305 under associated data that binds the signer, owner organisation, audience,
 * grant id, sequence and expiry, and signs the label-prefixed header and ciphertext with Ed25519.
 * The wire form is the fixed header, the ciphertext and the 64-byte signature. decode checks only
 * the version and the exact length, so verify_signature and open do the remaining checks. open
 * authenticates first, then checks the bucket shape, the length prefix and the zero padding.
 */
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

using Kind = ScopedAnnouncementError::Kind;

// The body up to the ciphertext; the ciphertext follows and the signature ends the record.
namespace field {
// Each offset is the previous field's end: a 32-byte signer, a 156-byte certificate ending at 221
// and a 24-byte nonce ending at 325. The u16 ciphertext length then closes a 327-byte header.
constexpr wire::FixedInt<uint8_t> version{0};
constexpr wire::FixedBytes<kEntityIdLen> signer{1};
constexpr wire::FixedBytes<32> owner_org{33};
constexpr wire::FixedBytes<kOrgCertLen> owner_cert{65};
constexpr wire::FixedBytes<32> audience{221};
constexpr wire::FixedBytes<32> grant_id{253};
constexpr wire::FixedInt<uint64_t> sequence{285};
constexpr wire::FixedInt<uint64_t> expires_at{293};
constexpr wire::FixedBytes<kScopedAnnouncementNonceLen> nonce{301};
constexpr wire::FixedInt<uint16_t> ciphertext_len{325};
static_assert(ciphertext_len.end() == kScopedAnnouncementHeaderLen);
}  // namespace field

// The cipher's associated data.
namespace aad_field {
// The owner certificate, version and nonce are not part of the associated data, so the certificate
// is bound to the record only through the signature.
constexpr wire::FixedBytes<kEntityIdLen> signer{0};
constexpr wire::FixedBytes<32> owner_org{signer.end()};
constexpr wire::FixedBytes<32> audience{owner_org.end()};
constexpr wire::FixedBytes<32> grant_id{audience.end()};
constexpr wire::FixedInt<uint64_t> sequence{grant_id.end()};
constexpr wire::FixedInt<uint64_t> expires_at{sequence.end()};
static_assert(expires_at.end() == kScopedAnnouncementAadLen);
}  // namespace aad_field

// The sealed plaintext starts with the payload's length.
constexpr wire::FixedInt<uint16_t> kPayloadLenField{0};
constexpr std::size_t kLengthPrefixLen = kPayloadLenField.size;
// This is the size of a record whose ciphertext is empty: the 327-byte header plus the 64-byte
// signature.
constexpr std::size_t kWireMinLen = kScopedAnnouncementHeaderLen + wire::kEd25519SignatureLen;  // 391

// The largest payload plus its 2-byte prefix exactly fills the largest padded size.
static_assert(kScopedAnnouncementMaxBuckets * kScopedAnnouncementBucket - kLengthPrefixLen ==
              kScopedAnnouncementMaxPayload);
static_assert(kScopedAnnouncementMaxCiphertext <= std::numeric_limits<uint16_t>::max());

// Wipes a buffer that held plaintext when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  // The wipe runs on every return path of the enclosing function, including early error returns
  // and success.
  ~WipeOnExit() { wire::secure_wipe(buffer_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<uint8_t>& buffer_;
};

// 256 × ceil((len + 2) / 256), saturating at the largest size.
std::size_t padded_length(std::size_t len) {
  // Splitting len into whole buckets and a remainder keeps the sum from overflowing when len is
  // near SIZE_MAX. For example, len 0 gives 256, len 254 gives 256 and len 255 gives 512.
  const std::size_t buckets =
      len / kScopedAnnouncementBucket +
      (len % kScopedAnnouncementBucket + kLengthPrefixLen + kScopedAnnouncementBucket - 1) / kScopedAnnouncementBucket;
  // Saturating makes a huge len compare above any size limit instead of wrapping to a small padded
  // size.
  if (buckets > std::numeric_limits<std::size_t>::max() / kScopedAnnouncementBucket) {
    return std::numeric_limits<std::size_t>::max();
  }
  return buckets * kScopedAnnouncementBucket;
}

std::array<uint8_t, kScopedAnnouncementAadLen> associated_data(const identity::EntityId& signer, const identity::OrgId& owner_org,
                                                               const AudienceId& audience, const GrantId& grant_id,
                                                               uint64_t sequence, uint64_t expires_at) {
  namespace f = aad_field;
  std::array<uint8_t, kScopedAnnouncementAadLen> ad{};
  uint8_t* p = ad.data();
  f::signer.store(p, signer.bytes());
  f::owner_org.store(p, owner_org);
  f::audience.store(p, audience);
  f::grant_id.store(p, grant_id);
  f::sequence.store(p, sequence);
  f::expires_at.store(p, expires_at);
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
  // This is reached only for a kind value outside the listed enumerators.
  return "unknown scoped announcement error";
}

Result<OrgScopedAnnouncement, ScopedAnnouncementError> OrgScopedAnnouncement::seal(
    const identity::EntityKeypair& signer, const identity::OrgId& owner_org, const identity::OrgCert& owner_cert, const AudienceId& audience,
    const GrantId& grant_id, std::span<const uint8_t, wire::kAeadKeyLen> key, uint64_t sequence, uint64_t expires_at,
    std::span<const uint8_t> payload) {
  const auto ad = associated_data(signer.entity_id(), owner_org, audience, grant_id, sequence, expires_at);

  ScopedAnnouncementNonce nonce{};
  // A failed draw aborts the process instead of returning an error.
  wire::random_bytes_or_fatal(nonce, "FATAL: scoped-announcement nonce getrandom failure ({}); aborting to avoid nonce reuse");

  const std::size_t padded = padded_length(payload.size());
  // The size is rejected before the buffer is allocated, and the error reports the padded size,
  // not the payload size.
  if (padded > kScopedAnnouncementMaxBuckets * kScopedAnnouncementBucket) return ScopedAnnouncementError::too_large(padded);

  // Plaintext, sealed in place: the buffer holds ciphertext from here on, then the tag.
  std::vector<uint8_t> sealed(padded + wire::kAeadTagLen, 0);
  kPayloadLenField.store(sealed.data(), static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), sealed.begin() + kLengthPrefixLen);
  // Only the first `padded` bytes are encrypted in place; the tag goes into the last kAeadTagLen
  // bytes.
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

  // The signature is made after sealing, so it covers the ciphertext. A public-only keypair fails
  // only at this point, after the nonce has been drawn and the payload sealed.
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
  // This bounds the size of the plaintext copy before any cryptographic work is done.
  if (padded > kScopedAnnouncementMaxPadded) return ScopedAnnouncementError::too_large(padded);

  const auto ad = associated_data(signer, owner_org, audience, grant_id, sequence, expires_at);
  std::vector<uint8_t> plain(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(padded));
  WipeOnExit wipe(plain);
  const auto tag = std::span<const uint8_t>(ciphertext).subspan(padded).first<wire::kAeadTagLen>();
  // Authentication comes before every shape check, so any altered byte of the ciphertext or
  // associated data yields Crypto.
  if (!wire::xchacha20poly1305_open(key, nonce, ad, plain, tag)) return ScopedAnnouncementError::of(Kind::Crypto);

  // An authenticated record must still be at least the minimum size, and its padded part must be
  // whole buckets, e.g. c = 512 + tag length.
  if (c < kScopedAnnouncementMinCiphertext || c % kScopedAnnouncementBucket != wire::kAeadTagLen) {
    return ScopedAnnouncementError::of(Kind::Malformed);
  }
  const std::size_t len = kPayloadLenField.load(plain.data());
  // The prefix must imply exactly the received bucket count. For example, padded 512 with len 100
  // gives padded_length 256, which is Malformed. This check also keeps prefix plus len within
  // `plain` for the subspan below.
  if (padded_length(len) != padded) return ScopedAnnouncementError::of(Kind::Malformed);
  const auto padding = std::span<const uint8_t>(plain).subspan(kLengthPrefixLen + len);
  if (!std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; })) {
    return ScopedAnnouncementError::of(Kind::Malformed);
  }
  const auto first = plain.begin() + kLengthPrefixLen;
  // The result is a separate copy; `plain` is wiped when the function returns.
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(len));
}

std::vector<uint8_t> OrgScopedAnnouncement::signed_message() const {
  // The label prefix separates this signature's domain from others. The message is the encoded
  // header and ciphertext, without the signature.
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
  // The length is checked before the version byte is read, so a short or empty input never reads
  // past its end.
  if (bytes.size() < kWireMinLen || field::version.load(bytes.data()) != kScopedAnnouncementVersion) {
    return ScopedAnnouncementError::of(Kind::InvalidEncoding);
  }
  const uint8_t* p = bytes.data();
  const std::size_t n = field::ciphertext_len.load(p);
  // The exact total is required, so trailing or missing bytes give InvalidEncoding.
  if (bytes.size() != kWireMinLen + n) return ScopedAnnouncementError::of(Kind::InvalidEncoding);

  OrgScopedAnnouncement r;
  r.signer = identity::EntityId(field::signer.view(p));
  r.owner_org = field::owner_org.load(p);
  auto cert = identity::OrgCert::decode(field::owner_cert.view(p));
  // A certificate that fails to decode is treated as an internal bug, not as an encoding error
  // returned to the caller.
  if (!cert) bug("a 156-byte owner certificate did not decode: {}", cert.error());
  r.owner_cert = *cert;
  r.audience = field::audience.load(p);
  r.grant_id = field::grant_id.load(p);
  r.sequence = field::sequence.load(p);
  r.expires_at = field::expires_at.load(p);
  r.nonce = field::nonce.load(p);
  r.ciphertext.assign(p + kScopedAnnouncementHeaderLen, p + kScopedAnnouncementHeaderLen + n);
  std::copy_n(p + kScopedAnnouncementHeaderLen + n, wire::kEd25519SignatureLen, r.signature.begin());
  // The signature is copied here but not verified.
  return r;
}

std::vector<uint8_t> encode_scoped_announcement(const OrgScopedAnnouncement& record) {
  const std::size_t n = record.ciphertext.size();
  // The header carries the ciphertext length in a u16, so a longer ciphertext cannot be encoded.
  if (n > std::numeric_limits<uint16_t>::max()) {
    bug("scoped announcement ciphertext of {} bytes does not fit its u16 length", n);
  }
  std::vector<uint8_t> out(kScopedAnnouncementHeaderLen + n);
  uint8_t* p = out.data();
  field::version.store(p, kScopedAnnouncementVersion);
  field::signer.store(p, record.signer.bytes());
  field::owner_org.store(p, record.owner_org);
  field::owner_cert.store(p, record.owner_cert.encode());
  field::audience.store(p, record.audience);
  field::grant_id.store(p, record.grant_id);
  field::sequence.store(p, record.sequence);
  field::expires_at.store(p, record.expires_at);
  field::nonce.store(p, record.nonce);
  field::ciphertext_len.store(p, static_cast<uint16_t>(n));
  std::copy(record.ciphertext.begin(), record.ciphertext.end(), p + kScopedAnnouncementHeaderLen);
  return out;
}

}  // namespace qel::behavior
