/*
 * Encodes, decodes and signature-checks the 238-byte presentation. Fixed-offset field descriptors
 * write each member into the buffer and read it back out. `signed_message` prepends the
 * presentation label to the encoded bytes that come before the signature.
 * `verify_presentation_signature` checks that message with strict Ed25519 against the presenter
 * key.
 */
#include "src/adapter/qel/subnet/presentation.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/labels.hpp"

namespace qel::subnet {
namespace {

namespace field {
// Each offset is the previous field's offset plus its size. For example, the presenter starts at 1
// and takes 32 bytes, so the credential-set digest starts at 33.
constexpr wire::FixedInt<uint8_t> version{0};
constexpr wire::FixedBytes<32> presenter{1};
constexpr wire::FixedBytes<32> credential_set_digest{33};
constexpr wire::FixedInt<uint64_t> session_id{65};
constexpr wire::FixedBytes<32> verifier{73};
constexpr wire::FixedBytes<32> challenge{105};
constexpr wire::FixedBytes<32> authority_id{137};
constexpr wire::FixedInt<uint32_t> requested_subnet{169};
constexpr wire::FixedInt<uint8_t> requested_rights{173};
constexpr wire::FixedBytes<wire::kEd25519SignatureLen> signature{174};
// The signature at 174 plus its 64 bytes ends exactly at 238, so a layout edit that shifts the
// fields fails to compile.
static_assert(signature.end() == kPresentationLen);
}  // namespace field

// The signature covers every byte before it.
constexpr std::size_t kPresentationSignedLen = field::signature.offset;

}  // namespace

std::array<uint8_t, kPresentationLen> Presentation::encode() const {
  std::array<uint8_t, kPresentationLen> out{};
  uint8_t* p = out.data();
  // The version byte is always the current credential version; the struct has no member for it.
  field::version.store(p, kCredentialVersion);
  field::presenter.store(p, presenter);
  field::credential_set_digest.store(p, credential_set_digest);
  field::session_id.store(p, session_id);
  field::verifier.store(p, verifier);
  field::challenge.store(p, challenge);
  field::authority_id.store(p, authority_id);
  field::requested_subnet.store(p, requested_subnet.value());
  field::requested_rights.store(p, requested_rights);
  field::signature.store(p, signature);
  return out;
}

std::optional<Presentation> Presentation::decode(std::span<const uint8_t> bytes) {
  // Any length other than exactly 238 bytes is refused, including trailing bytes.
  if (bytes.size() != kPresentationLen) return std::nullopt;
  const uint8_t* p = bytes.data();
  const uint8_t rights = field::requested_rights.load(p);
  // Rights 0, or any bit above the three rights bits (8 and up), is refused, as is any other
  // version.
  if (field::version.load(p) != kCredentialVersion || rights < 1 || rights > 7) return std::nullopt;
  Presentation q;
  q.presenter = field::presenter.load(p);
  q.credential_set_digest = field::credential_set_digest.load(p);
  q.session_id = field::session_id.load(p);
  q.verifier = field::verifier.load(p);
  q.challenge = field::challenge.load(p);
  q.authority_id = field::authority_id.load(p);
  // The subnet is taken as a raw u32 without range checks. Decoding does not check the signature;
  // `verify_presentation_signature` does that.
  q.requested_subnet = SubnetId(field::requested_subnet.load(p));
  q.requested_rights = rights;
  q.signature = field::signature.load(p);
  return q;
}

std::vector<uint8_t> Presentation::signed_message() const {
  // Encoding first and slicing bytes 0 to 173 means the signed bytes are exactly the bytes that go
  // on the wire. The leading label ties a signature to the presentation use.
  const auto bytes = encode();
  const std::string_view label = wire::labels::kSubnetPresentation;
  std::vector<uint8_t> out;
  out.reserve(label.size() + kPresentationSignedLen);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), bytes.begin(), bytes.begin() + kPresentationSignedLen);
  return out;
}

Status<SubnetRejectReason> verify_presentation_signature(const Presentation& presentation) {
  // The presenter's entity id serves as the Ed25519 public key. Any verification failure,
  // including an invalid key, is reported as invalid_signature.
  if (!wire::ed25519_verify_strict(presentation.presenter, presentation.signed_message(), presentation.signature)) {
    return Err{SubnetRejectReason::invalid_signature};
  }
  return Unit{};
}

}  // namespace qel::subnet
