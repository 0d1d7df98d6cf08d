#pragma once
// Interests on the wire: the constraints commitment, the builders of interest messages and the
// opener that rebuilds the interest from a received message and checks it binds to what its
// sender put there.
//
// A received message carries the constraints as their canonical bytes, a commitment to those
// bytes and the interest key. Opening accepts the bytes only in canonical form (at most 1024
// bytes, keys strictly ascending, exact lengths, UTF-8), recomputes the commitment and the key,
// and refuses the message when either differs. Pure apart from the two counters it moves;
// thread-safe.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_stats.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qel::sensing {

inline constexpr size_t kMaxConstraintsLen = 1024;

// The failures of opening an interest message; the codes are stable and shared with the scope
// check.
struct ConstraintsError {
  enum class Code : uint8_t {
    TooLong = 0,              // "constraints of {} bytes are too long (max 1024)"
    Truncated = 1,            // "constraints truncated"
    TrailingBytes = 2,        // "bytes remain after the constraints"
    OutOfOrder = 3,           // "constraint keys out of order"
    DuplicateKey = 4,         // "duplicate constraint key"
    InvalidUtf8 = 5,          // "constraint key or value is not UTF-8"
    CommitmentMismatch = 6,   // "constraints commitment does not match"
    NotAnInterest = 7,        // "the message carries no interest"
    KeyMismatch = 10,         // "interest key does not match the interest"
    NotScoped = 11,           // "the message is not organisation-scoped"
    TargetNotAddressee = 20,  // "the scoped interest does not target the addressed node"
  };

  Code code;
  size_t length = 0;  // TooLong: the constraints' length

  std::string text() const;
  friend bool operator==(const ConstraintsError&, const ConstraintsError&) = default;
};

// BLAKE3 derive-key over the canonical constraints bytes alone.
Key32 constraints_commitment(std::span<const uint8_t> constraints_bytes);

// A kind-1 message carrying `interest`, addressed to `node`.
SensingMessage interest_message(const SensingInterest& interest, uint64_t node, Duration duration_c, Duration duration_d);
// The kind-0 form: `interest` for a relay to plan, sent by `node` itself.
SensingMessage relay_interest_message(const SensingInterest& interest, uint64_t node, Duration duration_c,
                                      Duration duration_d);
// The kind-4 (organisation-scoped) form, with the sender's owner certificate. Callers make sure the
// interest targets exactly `Node(node)`.
SensingMessage org_interest_message(const SensingInterest& interest, uint64_t node, Duration duration_c,
                                    Duration duration_d, const OwnerCertBytes& owner_cert);

// Rebuilds the interest of a kind 0, 1, 3 or 4 message. Codes 0 to 6 count `constraints_rejected`,
// codes 6 and 10 `binding_rejected`; code 7 counts nothing.
Result<SensingInterest, ConstraintsError> open_interest_message(const SensingMessage& message, SensingStats& stats);

struct ScopedInterest {
  bool scoped = false;  // false for kind 3, true for kind 4
  uint64_t node = 0;
  Duration duration_c;
  Duration duration_d;
  SensingInterest interest;
  const OwnerCertBytes* owner_cert = nullptr;  // the message's; valid while it lives
};

// Opens a kind 3 or 4 message; kind 4 must target exactly `Node(node)`.
Result<ScopedInterest, ConstraintsError> check_sensing_scope(const SensingMessage& message, SensingStats& stats);

// An interest registered with a serving node, as far as re-sending it goes.
struct InterestRegistration {
  bool present = false;
  uint64_t node = 0;
  Duration duration_c;
  Duration duration_d;
  SensingInterest interest;
  bool org_scoped = false;
};

// The kind-1 message of a present registration that is not organisation-scoped; none otherwise
// (scoped registrations are re-sent in their kind-4 form elsewhere).
std::optional<SensingMessage> registration_interest_message(const InterestRegistration& registration);

// Reads a u32 LE length and that many bytes of UTF-8 at `pos`, advancing it. Truncated (code 1)
// when the bytes are not there, InvalidUtf8 (code 5).
Result<std::string, ConstraintsError> read_length_prefixed_text(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace qel::sensing
