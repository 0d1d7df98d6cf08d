#include "src/adapter/qel/subnet/admission_message.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <cstring>

namespace qel::subnet {
namespace {

using wire::load_le;
using wire::store_le;

constexpr std::size_t kHeaderLen = 9;
constexpr std::size_t kChallengeLen = 81;
constexpr std::size_t kPresentationFixedLen = kHeaderLen + kPresentationLen + 2;  // 249
constexpr std::size_t kResultLen = 10;
constexpr std::size_t kWithdrawalLen = 45;

std::vector<uint8_t> with_header(uint8_t kind, uint64_t request_id, std::size_t len) {
  std::vector<uint8_t> out(len, 0);
  out[0] = kind;
  store_le<uint64_t>(out.data() + 1, request_id);
  return out;
}

}  // namespace

uint8_t admission_kind(const AdmissionMessage& message) { return static_cast<uint8_t>(message.index() + 1); }

std::vector<uint8_t> encode_admission_message(const AdmissionMessage& message) {
  const uint8_t kind = admission_kind(message);
  return std::visit(
      [&](const auto& m) -> std::vector<uint8_t> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, AdmissionChallengeRequest>) {
          return with_header(kind, m.request_id, kHeaderLen);
        } else if constexpr (std::is_same_v<M, AdmissionChallenge>) {
          auto out = with_header(kind, m.request_id, kChallengeLen);
          std::memcpy(out.data() + 9, m.verifier.data(), 32);
          store_le<uint64_t>(out.data() + 41, m.session_id);
          std::memcpy(out.data() + 49, m.challenge.data(), 32);
          return out;
        } else if constexpr (std::is_same_v<M, AdmissionPresentation>) {
          const auto set = encode_subnet_admission_message(m.credentials);
          auto out = with_header(kind, m.request_id, kPresentationFixedLen + set.size());
          const auto p = m.presentation.encode();
          std::memcpy(out.data() + 9, p.data(), p.size());
          store_le<uint16_t>(out.data() + 9 + kPresentationLen, static_cast<uint16_t>(set.size()));
          std::memcpy(out.data() + kPresentationFixedLen, set.data(), set.size());
          return out;
        } else if constexpr (std::is_same_v<M, AdmissionResult>) {
          auto out = with_header(kind, m.request_id, kResultLen);
          out[9] = m.outcome();
          return out;
        } else if constexpr (std::is_same_v<M, AdmissionWithdrawal>) {
          auto out = with_header(kind, m.request_id, kWithdrawalLen);
          std::memcpy(out.data() + 9, m.authority_id.data(), 32);
          store_le<uint32_t>(out.data() + 41, m.subnet.value());
          return out;
        } else {
          auto out = with_header(kind, m.request_id, kResultLen);
          out[9] = m.removed ? 1 : 0;
          return out;
        }
      },
      message);
}

std::optional<AdmissionMessage> decode_admission_message(std::span<const uint8_t> event) {
  if (event.size() < kHeaderLen) return std::nullopt;
  const uint8_t* p = event.data();
  const uint64_t request_id = load_le<uint64_t>(p + 1);
  switch (p[0]) {
    case 1:
      if (event.size() != kHeaderLen) return std::nullopt;
      return AdmissionChallengeRequest{request_id};
    case 2: {
      if (event.size() != kChallengeLen) return std::nullopt;
      AdmissionChallenge m;
      m.request_id = request_id;
      std::memcpy(m.verifier.data(), p + 9, 32);
      m.session_id = load_le<uint64_t>(p + 41);
      std::memcpy(m.challenge.data(), p + 49, 32);
      return m;
    }
    case 3: {
      if (event.size() < kPresentationFixedLen) return std::nullopt;
      const std::size_t n = load_le<uint16_t>(p + 9 + kPresentationLen);
      if (n > kMaxCredentialSetLen || event.size() != kPresentationFixedLen + n) return std::nullopt;
      auto presentation = Presentation::decode(event.subspan(9, kPresentationLen));
      if (!presentation) return std::nullopt;
      auto set = decode_subnet_admission_message(event.subspan(kPresentationFixedLen, n));
      if (!set) return std::nullopt;
      return AdmissionPresentation{request_id, *presentation, std::move(set).value()};
    }
    case 4: {
      if (event.size() != kResultLen) return std::nullopt;
      if (p[9] == kAdmittedOutcome) return AdmissionResult{request_id, std::nullopt};
      const auto reason = reason_from_code(p[9]);
      if (!reason) return std::nullopt;
      return AdmissionResult{request_id, *reason};
    }
    case 5: {
      if (event.size() != kWithdrawalLen) return std::nullopt;
      AdmissionWithdrawal m;
      m.request_id = request_id;
      std::memcpy(m.authority_id.data(), p + 9, 32);
      m.subnet = SubnetId(load_le<uint32_t>(p + 41));
      return m;
    }
    case 6:
      if (event.size() != kResultLen || p[9] > 1) return std::nullopt;
      return AdmissionWithdrawalResult{request_id, p[9] == 1};
    default:
      return std::nullopt;
  }
}

std::optional<AdmissionRequest> as_admission_request(AdmissionMessage message) {
  if (auto* m = std::get_if<AdmissionChallengeRequest>(&message)) return AdmissionRequest(*m);
  if (auto* m = std::get_if<AdmissionPresentation>(&message)) return AdmissionRequest(std::move(*m));
  if (auto* m = std::get_if<AdmissionWithdrawal>(&message)) return AdmissionRequest(*m);
  return std::nullopt;
}

}  // namespace qel::subnet
