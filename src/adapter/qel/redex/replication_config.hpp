#pragma once
// The replication settings of one channel and their validation.
//
// A `ReplicationConfig` is a plain value that whoever uses it copies. Its identity is every field:
// two configurations are the same only when all fields, the placement variant and the order of a
// pinned list agree (`operator==`, floating-point equality for the fractions). `validate` checks
// the rules in a fixed order and reports the first one broken; it has no side effects.

#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::redex {

// Bounds that validation enforces.
inline constexpr uint8_t kMinReplicationFactor = 1;
inline constexpr uint8_t kMaxReplicationFactor = 16;
inline constexpr uint64_t kMinHeartbeatMs = 100;
inline constexpr uint64_t kMaxHeartbeatMs = 300'000;
inline constexpr uint64_t kMaxPinnedNodes = 16;

// Which nodes take part in a channel. Only `Pinned` names members; with the other two the channel
// has none.
struct PlacementStrategy {
  enum class Kind : uint8_t { Unpinned = 0, Pinned = 1, Reserved = 2 };

  Kind kind = Kind::Unpinned;
  std::vector<uint64_t> pinned;  // Pinned only: node ids, in order

  static PlacementStrategy unpinned() { return {Kind::Unpinned, {}}; }
  static PlacementStrategy pinned_to(std::vector<uint64_t> nodes) { return {Kind::Pinned, std::move(nodes)}; }
  static PlacementStrategy reserved() { return {Kind::Reserved, {}}; }

  friend bool operator==(const PlacementStrategy&, const PlacementStrategy&) = default;
};

struct ReplicationConfigError {
  // Codes in rule order; they never change.
  enum class Kind : uint8_t {
    FactorTooLow = 0,
    FactorTooHigh = 1,
    HeartbeatTooLow = 2,
    HeartbeatTooHigh = 3,
    BudgetFraction = 4,
    BackgroundFraction = 5,
    PinnedEmpty = 6,
    PinnedTooMany = 7,
    PinnedDuplicate = 8,
    LeaderNotPinned = 9,
  };

  Kind kind = Kind::FactorTooLow;
  uint64_t value = 0;  // factor, heartbeat, pinned count or node id, as the rule needs
  uint64_t limit = 0;  // the bound that was broken, where the rule has one
  float fraction = 0;  // the two fraction rules

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string text() const;
  friend bool operator==(const ReplicationConfigError&, const ReplicationConfigError&) = default;
};

struct ReplicationConfig {
  std::optional<uint64_t> leader_pinned;
  PlacementStrategy placement;
  uint64_t heartbeat_ms = 1000;
  float replication_budget_fraction = 0.1f;
  float background_fraction = 0.25f;
  bool retain_on_apply_error = false;
  uint8_t catchup_class = 0;  // 0 normal, 1 background, 2 priority
  uint8_t factor = 1;

  Status<ReplicationConfigError> validate() const;

  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

// A float as an ordinary decimal with the fewest digits that read back to the same value, never in
// exponent form ("0.5", "1", "-0", "0.000001"); "NaN", "inf" and "-inf" for the special values.
std::string plain_decimal(float value);

}  // namespace qel::redex
