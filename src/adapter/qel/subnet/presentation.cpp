#include "src/adapter/qel/subnet/presentation.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/labels.hpp"

#include <cstring>

namespace qel::subnet {
namespace {

constexpr std::size_t kPresentationSignedLen = 174;

}  // namespace

std::array<uint8_t, kPresentationLen> Presentation::encode() const {
  std::array<uint8_t, kPresentationLen> out{};
  uint8_t* p = out.data();
  p[0] = kCredentialVersion;
  std::memcpy(p + 1, presenter.data(), 32);
  std::memcpy(p + 33, credential_set_digest.data(), 32);
  wire::store_le<uint64_t>(p + 65, session_id);
  std::memcpy(p + 73, verifier.data(), 32);
  std::memcpy(p + 105, challenge.data(), 32);
  std::memcpy(p + 137, authority_id.data(), 32);
  wire::store_le<uint32_t>(p + 169, requested_subnet.value());
  p[173] = requested_rights;
  std::memcpy(p + 174, signature.data(), 64);
  return out;
}

std::optional<Presentation> Presentation::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPresentationLen) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (p[0] != kCredentialVersion || p[173] < 1 || p[173] > 7) return std::nullopt;
  Presentation q;
  std::memcpy(q.presenter.data(), p + 1, 32);
  std::memcpy(q.credential_set_digest.data(), p + 33, 32);
  q.session_id = wire::load_le<uint64_t>(p + 65);
  std::memcpy(q.verifier.data(), p + 73, 32);
  std::memcpy(q.challenge.data(), p + 105, 32);
  std::memcpy(q.authority_id.data(), p + 137, 32);
  q.requested_subnet = SubnetId(wire::load_le<uint32_t>(p + 169));
  q.requested_rights = p[173];
  std::memcpy(q.signature.data(), p + 174, 64);
  return q;
}

std::vector<uint8_t> Presentation::signed_message() const {
  const auto bytes = encode();
  const std::string_view label = wire::labels::kSubnetPresentation;
  std::vector<uint8_t> out;
  out.reserve(label.size() + kPresentationSignedLen);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), bytes.begin(), bytes.begin() + kPresentationSignedLen);
  return out;
}

Status<SubnetRejectReason> verify_presentation_signature(const Presentation& presentation) {
  if (!wire::ed25519_verify_strict(presentation.presenter, presentation.signed_message(), presentation.signature)) {
    return Err{SubnetRejectReason::invalid_signature};
  }
  return Unit{};
}

}  // namespace qel::subnet
