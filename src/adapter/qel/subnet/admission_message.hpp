#pragma once
// Subnet admission messages: the events of subprotocol 0x0A02. Every message starts with a kind
// byte and a request id (u64) that the requester chooses and the verifier echoes. Little-endian:
//
//   1 challenge request   9 bytes: kind, request id
//   2 challenge          81 bytes: ..., verifier entity id (32), session id (u64), challenge (32)
//   3 presentation  249 + n bytes: ..., presentation (238), credential-set length n (u16, at most
//                                  4096), credential set (n bytes)
//   4 result             10 bytes: ..., outcome: 0xFF admitted, else a rejection reason 0 to 23
//   5 withdrawal         45 bytes: ..., authority id (32), subnet (u32)
//   6 withdrawal result  10 bytes: ..., removed (1) or nothing matched (0)
//
// Kinds 1, 3 and 5 are requests a verifier serves; 2, 4 and 6 are its replies. Pure functions,
// thread-safe.

#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/credentials.hpp"
#include "src/adapter/qel/subnet/presentation.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace qel::subnet {

inline constexpr uint16_t kSubnetAdmissionSubprotocol = 0x0A02;
inline constexpr std::size_t kMaxCredentialSetLen = 4096;
inline constexpr uint8_t kAdmittedOutcome = 0xFF;

struct AdmissionChallengeRequest {
  uint64_t request_id = 0;
  friend bool operator==(const AdmissionChallengeRequest&, const AdmissionChallengeRequest&) = default;
};

struct AdmissionChallenge {
  uint64_t request_id = 0;
  std::array<uint8_t, 32> verifier{};  // the verifier's entity id
  uint64_t session_id = 0;
  std::array<uint8_t, 32> challenge{};
  friend bool operator==(const AdmissionChallenge&, const AdmissionChallenge&) = default;
};

struct AdmissionPresentation {
  uint64_t request_id = 0;
  Presentation presentation;
  CredentialSet credentials;
  friend bool operator==(const AdmissionPresentation&, const AdmissionPresentation&) = default;
};

struct AdmissionResult {
  uint64_t request_id = 0;
  std::optional<SubnetRejectReason> refusal;  // empty: admitted

  bool admitted() const { return !refusal.has_value(); }
  // 0xFF when admitted, else the reason's code.
  uint8_t outcome() const { return refusal ? static_cast<uint8_t>(*refusal) : kAdmittedOutcome; }
  friend bool operator==(const AdmissionResult&, const AdmissionResult&) = default;
};

struct AdmissionWithdrawal {
  uint64_t request_id = 0;
  AuthorityId authority_id{};
  SubnetId subnet;
  friend bool operator==(const AdmissionWithdrawal&, const AdmissionWithdrawal&) = default;
};

struct AdmissionWithdrawalResult {
  uint64_t request_id = 0;
  bool removed = false;
  friend bool operator==(const AdmissionWithdrawalResult&, const AdmissionWithdrawalResult&) = default;
};

// In kind order: the variant index is the kind minus 1.
using AdmissionMessage = std::variant<AdmissionChallengeRequest, AdmissionChallenge, AdmissionPresentation,
                                      AdmissionResult, AdmissionWithdrawal, AdmissionWithdrawalResult>;

// What a verifier serves: kinds 1, 3 and 5.
using AdmissionRequest = std::variant<AdmissionChallengeRequest, AdmissionPresentation, AdmissionWithdrawal>;

// The message's kind byte (1 to 6).
uint8_t admission_kind(const AdmissionMessage& message);

std::vector<uint8_t> encode_admission_message(const AdmissionMessage& message);

// Nothing for an event that is shorter than 9 bytes, of a kind other than 1 to 6, or whose length
// does not match its kind; nor for a presentation whose presentation does not decode (version 1,
// rights 1 to 7), whose credential-set length is above 4096 or whose credential set does not
// decode, a result whose outcome is neither 0xFF nor below 24, or a withdrawal result other than
// 0 or 1. Never reads past its input.
std::optional<AdmissionMessage> decode_admission_message(std::span<const uint8_t> event);

// The request a message carries, when it is one (kinds 1, 3, 5).
std::optional<AdmissionRequest> as_admission_request(AdmissionMessage message);

}  // namespace qel::subnet
