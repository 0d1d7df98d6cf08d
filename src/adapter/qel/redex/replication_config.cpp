/*
 * Checks a channel's replication configuration and turns a failed check into a message. validate
 * applies the rules in the same order as the error codes, from the factor bounds through the
 * heartbeat bounds and the two fractions to the pinned-node rules. It returns the first rule
 * broken as a ReplicationConfigError, which carries the offending value, the bound and, for the
 * fraction rules, the float itself. text() formats that record, and uses plain_decimal so that a
 * fraction never appears in exponent form.
 */
#include "src/adapter/qel/redex/replication_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qel::redex {

std::string plain_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // With chars_format::fixed and no precision, to_chars writes the shortest digits that read back
  // to the same float, with no exponent. The longest result is a negative subnormal such as
  // "-0.000…1", at 48 characters, so 64 bytes always suffice.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // r.ptr marks the end of the written characters; to_chars writes no terminator, so the string is
  // built from the range.
  return std::string(buffer, r.ptr);
}

std::string ReplicationConfigError::text() const {
  switch (kind) {
    case Kind::FactorTooLow: return fmt::format("replication factor {} below minimum {}", value, limit);
    case Kind::FactorTooHigh: return fmt::format("replication factor {} above maximum {}", value, limit);
    case Kind::HeartbeatTooLow: return fmt::format("heartbeat_ms {} below minimum {} ms", value, limit);
    case Kind::HeartbeatTooHigh: return fmt::format("heartbeat_ms {} above maximum {} ms", value, limit);
    case Kind::BudgetFraction:
      return fmt::format("replication_budget_fraction {} outside (0.0, 1.0] or non-finite", plain_decimal(fraction));
    case Kind::BackgroundFraction:
      return fmt::format("background_fraction {} outside [0.0, 1.0) or non-finite", plain_decimal(fraction));
    case Kind::PinnedEmpty: return "PlacementStrategy::Pinned must list at least one NodeId";
    case Kind::PinnedTooMany: return fmt::format("PlacementStrategy::Pinned has {} nodes; ceiling is {}", value, limit);
    case Kind::PinnedDuplicate: return fmt::format("PlacementStrategy::Pinned contains duplicate NodeId {:#x}", value);
    case Kind::LeaderNotPinned:
      return fmt::format("leader_pinned {:#x} is not in the PlacementStrategy::Pinned set", value);
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from a raw
  // byte.
  return "invalid replication config";
}

Status<ReplicationConfigError> ReplicationConfig::validate() const {
  using Kind = ReplicationConfigError::Kind;
  // Each rule passes only the fields it uses, and the others stay zero. Two identical failures
  // therefore compare equal through the defaulted operator==.
  const auto fail = [](Kind kind, uint64_t value = 0, uint64_t limit = 0, float fraction = 0) {
    return Status<ReplicationConfigError>(Err{ReplicationConfigError{kind, value, limit, fraction}});
  };
  // factor is a uint8_t, so 0 is the only value below the minimum of 1, and 17 to 255 are the
  // values above the maximum of 16.
  if (factor < kMinReplicationFactor) return fail(Kind::FactorTooLow, factor, kMinReplicationFactor);
  if (factor > kMaxReplicationFactor) return fail(Kind::FactorTooHigh, factor, kMaxReplicationFactor);
  if (heartbeat_ms < kMinHeartbeatMs) return fail(Kind::HeartbeatTooLow, heartbeat_ms, kMinHeartbeatMs);
  if (heartbeat_ms > kMaxHeartbeatMs) return fail(Kind::HeartbeatTooHigh, heartbeat_ms, kMaxHeartbeatMs);
  // Written so that NaN fails every comparison and lands in the refusal.
  if (!(std::isfinite(replication_budget_fraction) && replication_budget_fraction > 0.0f &&
        replication_budget_fraction <= 1.0f)) {
    return fail(Kind::BudgetFraction, 0, 0, replication_budget_fraction);
  }
  if (!(std::isfinite(background_fraction) && background_fraction >= 0.0f && background_fraction < 1.0f)) {
    return fail(Kind::BackgroundFraction, 0, 0, background_fraction);
  }
  // The node rules apply only to a Pinned placement. With Unpinned or Reserved, leader_pinned is
  // not checked at all, so any leader id passes.
  if (placement.kind != PlacementStrategy::Kind::Pinned) return Unit{};

  const auto& nodes = placement.pinned;
  if (nodes.empty()) return fail(Kind::PinnedEmpty);
  // The count is checked before duplicates, so a list of 17 copies of one id reports
  // PinnedTooMany, not PinnedDuplicate.
  if (nodes.size() > kMaxPinnedNodes) return fail(Kind::PinnedTooMany, nodes.size(), kMaxPinnedNodes);
  // Duplicates are found on a sorted copy so that the pinned order, which is part of the config's
  // equality, stays as given. adjacent_find then reports the smallest duplicated id: [7, 3, 7, 3]
  // sorts to [3, 3, 7, 7] and reports 3.
  std::vector<uint64_t> sorted = nodes;
  std::sort(sorted.begin(), sorted.end());
  const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
  if (dup != sorted.end()) return fail(Kind::PinnedDuplicate, *dup);
  // Runs only when leader_pinned is set, and searches the list as given.
  if (leader_pinned && std::find(nodes.begin(), nodes.end(), *leader_pinned) == nodes.end()) {
    return fail(Kind::LeaderNotPinned, *leader_pinned);
  }
  return Unit{};
}

}  // namespace qel::redex
