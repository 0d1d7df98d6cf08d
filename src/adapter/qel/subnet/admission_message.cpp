/*
 * Encodes and decodes the six subnet-admission messages as fixed layouts that share a head of kind
 * byte and request id. Each field's offset is chained from the previous field's end at compile
 * time, and a static_assert pins the resulting lengths. encode_admission_message visits the
 * variant, allocates a zeroed buffer of the exact length through with_header, then stores each
 * field. decode_admission_message switches on the kind byte, checks the length before reading any
 * field, and rejects out-of-range values. as_admission_request narrows a decoded message to the
 * three kinds a verifier serves.
 */
#include "src/adapter/qel/subnet/admission_message.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <cstring>

namespace qel::subnet {
namespace {

// Every message starts with the kind and the request id.
namespace head_field {
constexpr wire::FixedInt<uint8_t> kind{0};
constexpr wire::FixedInt<uint64_t> request_id{1};
// The head is 1 + 8 = 9 bytes, and every other layout starts its own fields at this offset.
constexpr std::size_t kLen = request_id.end();
}  // namespace head_field

namespace challenge_field {
constexpr wire::FixedBytes<32> verifier{head_field::kLen};
// Offsets: verifier 9 to 41, session id 41 to 49, challenge 49 to 81.
constexpr wire::FixedInt<uint64_t> session_id{verifier.end()};
constexpr wire::FixedBytes<32> challenge{session_id.end()};
constexpr std::size_t kLen = challenge.end();
}  // namespace challenge_field

// The credential set follows the fixed part.
namespace presentation_field {
constexpr wire::FixedBytes<kPresentationLen> presentation{head_field::kLen};
// Given the static_assert below, the u16 set length sits at 247 and the set starts at 249, so
// kPresentationLen is 238.
constexpr wire::FixedInt<uint16_t> set_len{presentation.end()};
constexpr std::size_t kSetAt = set_len.end();
}  // namespace presentation_field

// A result and a withdrawal result: one byte after the head.
namespace result_field {
// The value is the single byte at offset 9, giving a 10-byte message.
constexpr wire::FixedInt<uint8_t> value{head_field::kLen};
constexpr std::size_t kLen = value.end();
}  // namespace result_field

namespace withdrawal_field {
constexpr wire::FixedBytes<32> authority_id{head_field::kLen};
// The authority id spans 9 to 41 and the u32 subnet spans 41 to 45.
constexpr wire::FixedInt<uint32_t> subnet{authority_id.end()};
constexpr std::size_t kLen = subnet.end();
}  // namespace withdrawal_field

// If any field width or kPresentationLen changes, the build fails here instead of the wire layout
// shifting unnoticed.
static_assert(head_field::kLen == 9 && challenge_field::kLen == 81 && presentation_field::kSetAt == 249 &&
              result_field::kLen == 10 && withdrawal_field::kLen == 45);

// Callers pass the full message length, so every later store lands inside this zero-filled buffer.
std::vector<uint8_t> with_header(uint8_t kind, uint64_t request_id, std::size_t len) {
  std::vector<uint8_t> out(len, 0);
  head_field::kind.store(out.data(), kind);
  head_field::request_id.store(out.data(), request_id);
  return out;
}

}  // namespace

// This depends on the variant's alternatives being in kind order: index 0 (challenge request)
// gives kind 1, and index 5 (withdrawal result) gives kind 6. Reordering the variant changes the
// kinds on the wire.
uint8_t admission_kind(const AdmissionMessage& message) { return static_cast<uint8_t>(message.index() + 1); }

std::vector<uint8_t> encode_admission_message(const AdmissionMessage& message) {
  const uint8_t kind = admission_kind(message);
  return std::visit(
      [&](const auto& m) -> std::vector<uint8_t> {
        using M = std::decay_t<decltype(m)>;
        // if constexpr selects one branch per alternative at compile time. The final else can only
        // be AdmissionWithdrawalResult.
        if constexpr (std::is_same_v<M, AdmissionChallengeRequest>) {
          return with_header(kind, m.request_id, head_field::kLen);
        } else if constexpr (std::is_same_v<M, AdmissionChallenge>) {
          namespace f = challenge_field;
          auto out = with_header(kind, m.request_id, f::kLen);
          f::verifier.store(out.data(), m.verifier);
          f::session_id.store(out.data(), m.session_id);
          f::challenge.store(out.data(), m.challenge);
          return out;
        } else if constexpr (std::is_same_v<M, AdmissionPresentation>) {
          namespace f = presentation_field;
          // The set is encoded first because its size fixes the buffer length: a 100-byte set
          // gives 249 + 100 = 349 bytes.
          const auto set = encode_subnet_admission_message(m.credentials);
          auto out = with_header(kind, m.request_id, f::kSetAt + set.size());
          f::presentation.store(out.data(), m.presentation.encode());
          f::set_len.store(out.data(), static_cast<uint16_t>(set.size()));
          std::memcpy(out.data() + f::kSetAt, set.data(), set.size());
          return out;
        } else if constexpr (std::is_same_v<M, AdmissionResult>) {
          auto out = with_header(kind, m.request_id, result_field::kLen);
          // outcome() writes 0xFF for an admission, and the reason's code otherwise.
          result_field::value.store(out.data(), m.outcome());
          return out;
        } else if constexpr (std::is_same_v<M, AdmissionWithdrawal>) {
          namespace f = withdrawal_field;
          auto out = with_header(kind, m.request_id, f::kLen);
          f::authority_id.store(out.data(), m.authority_id);
          f::subnet.store(out.data(), m.subnet.value());
          return out;
        } else {
          auto out = with_header(kind, m.request_id, result_field::kLen);
          // Only 0 or 1 is written, and those are the only values the decoder accepts.
          result_field::value.store(out.data(), m.removed ? 1 : 0);
          return out;
        }
      },
      message);
}

std::optional<AdmissionMessage> decode_admission_message(std::span<const uint8_t> event) {
  // Checked first so that reading the kind and request id stays inside the input.
  if (event.size() < head_field::kLen) return std::nullopt;
  const uint8_t* p = event.data();
  const uint64_t request_id = head_field::request_id.load(p);
  switch (head_field::kind.load(p)) {
    case 1:
      // Fixed-size kinds require an exact length, so trailing bytes make the event malformed.
      if (event.size() != head_field::kLen) return std::nullopt;
      return AdmissionChallengeRequest{request_id};
    case 2: {
      namespace f = challenge_field;
      if (event.size() != f::kLen) return std::nullopt;
      AdmissionChallenge m;
      m.request_id = request_id;
      m.verifier = f::verifier.load(p);
      m.session_id = f::session_id.load(p);
      m.challenge = f::challenge.load(p);
      return m;
    }
    case 3: {
      namespace f = presentation_field;
      // The length is checked twice: first that the fixed part is present so set_len can be read,
      // then the exact total. For example, set_len 100 requires exactly 349 bytes.
      if (event.size() < f::kSetAt) return std::nullopt;
      const std::size_t n = f::set_len.load(p);
      if (n > kMaxCredentialSetLen || event.size() != f::kSetAt + n) return std::nullopt;
      auto presentation = Presentation::decode(f::presentation.view(p));
      if (!presentation) return std::nullopt;
      // Only the n bytes after the fixed part reach the set decoder, and the exact-length check
      // above keeps that subspan inside the event.
      auto set = decode_subnet_admission_message(event.subspan(f::kSetAt, n));
      if (!set) return std::nullopt;
      return AdmissionPresentation{request_id, *presentation, std::move(set).value()};
    }
    case 4: {
      if (event.size() != result_field::kLen) return std::nullopt;
      const uint8_t outcome = result_field::value.load(p);
      // 0xFF is tested before reason_from_code, so an admission is never read as a reason; every
      // other byte must map to a known reason.
      if (outcome == kAdmittedOutcome) return AdmissionResult{request_id, std::nullopt};
      const auto reason = reason_from_code(outcome);
      if (!reason) return std::nullopt;
      return AdmissionResult{request_id, *reason};
    }
    case 5: {
      namespace f = withdrawal_field;
      if (event.size() != f::kLen) return std::nullopt;
      AdmissionWithdrawal m;
      m.request_id = request_id;
      m.authority_id = f::authority_id.load(p);
      m.subnet = SubnetId(f::subnet.load(p));
      return m;
    }
    case 6: {
      if (event.size() != result_field::kLen) return std::nullopt;
      const uint8_t removed = result_field::value.load(p);
      // Any byte other than 0 or 1 makes the event malformed rather than being read as true.
      if (removed > 1) return std::nullopt;
      return AdmissionWithdrawalResult{request_id, removed == 1};
    }
    default:
      // Kind 0 and kinds above 6 land here.
      return std::nullopt;
  }
}

// The message is taken by value so a presentation's credential set is moved into the request
// instead of copied. Kinds 2, 4 and 6 yield nothing.
std::optional<AdmissionRequest> as_admission_request(AdmissionMessage message) {
  if (auto* m = std::get_if<AdmissionChallengeRequest>(&message)) return AdmissionRequest(*m);
  if (auto* m = std::get_if<AdmissionPresentation>(&message)) return AdmissionRequest(std::move(*m));
  if (auto* m = std::get_if<AdmissionWithdrawal>(&message)) return AdmissionRequest(*m);
  return std::nullopt;
}

}  // namespace qel::subnet
