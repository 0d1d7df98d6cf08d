#pragma once
// A daemon's state as it travels between nodes: magic "CDS1", version 2, little-endian.
//
//   0        4   magic "CDS1"
//   4        1   version, 2
//   5        32  entity_key (the daemon's Ed25519 public key)
//   37       8   through_seq
//   45       32  head_link (origin_hash, horizon, sequence, parent)
//   77       8   created_at_ns
//   85       4   S = state length (u32)
//   89       S   state
//   89+S     4   B = bindings length (u32)
//   93+S     B   bindings (the encoded subscription ledger)
//   93+S+B   1   envelope flag: 0 absent, 1 present
//   94+S+B   209 if present: the sealed identity envelope (its first byte is its version, 1)
//
// A snapshot is exactly 94+S+B bytes, or 303+S+B with an envelope. Parsing also requires the head
// link's sequence to equal through_seq and its origin hash to be the one derived from
// entity_key; it copies nothing before every check has passed, and does not decode the bindings
// (the restore does). Pure, thread-safe.

#include "src/adapter/qel/behavior/lifecycle/causal_link.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/identity_envelope.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::grivix {

inline constexpr uint8_t kDaemonSnapshotVersion = 2;
inline constexpr std::size_t kDaemonSnapshotHeaderLen = 89;
// Header, the two lengths' remaining 4 bytes and the flag, with empty state and bindings.
inline constexpr std::size_t kDaemonSnapshotMinLen = 94;

// The state or the bindings do not fit the format's u32 lengths.
struct SnapshotCapError {
  uint64_t state_len = 0;
  uint64_t bindings_len = 0;
  std::string text() const;
  friend bool operator==(const SnapshotCapError&, const SnapshotCapError&) = default;
};

// The bytes are not a snapshot; no position or reason.
struct SnapshotParseError {
  std::string text() const { return "failed to parse snapshot bytes"; }
  friend bool operator==(const SnapshotParseError&, const SnapshotParseError&) = default;
};

struct DaemonSnapshot {
  std::vector<uint8_t> bindings;  // encoded subscription ledger
  wire::SharedBytes state;        // the daemon's opaque state
  identity::EntityId entity_key;
  uint64_t through_seq = 0;       // the last event sequence the state covers
  lifecycle::CausalLink head_link;
  uint64_t created_at_ns = 0;     // the source's wall clock when it took the snapshot
  std::optional<identity::IdentityEnvelope> identity_envelope;

  Result<std::vector<uint8_t>, SnapshotCapError> encode() const;
  static Result<DaemonSnapshot, SnapshotParseError> parse(std::span<const uint8_t> bytes);

  // Equal when every field is, the state compared by its bytes.
  friend bool operator==(const DaemonSnapshot& x, const DaemonSnapshot& y);
};

// The `created_at_ns` of the snapshot whose first bytes are `head`, when they reach past it (no
// other check).
std::optional<uint64_t> snapshot_created_at(std::span<const uint8_t> head);

}  // namespace qel::grivix
