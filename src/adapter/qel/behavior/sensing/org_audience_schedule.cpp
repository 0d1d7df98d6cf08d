/*
 * Packs a PendingRemoval into a fixed 97-byte scope and unpacks it again. The scope_field
 * descriptors lay the fields end to end, and removal_scope and removal_from_scope walk them in the
 * same order. That shared layout is what lets a scope written by one come back unchanged from the
 * other.
 */
#include "src/adapter/qel/behavior/sensing/org_audience_schedule.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::sensing {

namespace {

namespace scope_field {
inline constexpr wire::FixedInt<uint8_t> kind{0};
inline constexpr wire::FixedInt<uint64_t> node{kind.end()};
inline constexpr wire::FixedBytes<32> first{node.end()};
inline constexpr wire::FixedBytes<32> second{first.end()};
inline constexpr wire::FixedInt<uint64_t> member{second.end()};
inline constexpr wire::FixedInt<uint64_t> generation{member.end()};
inline constexpr wire::FixedInt<uint64_t> extra{generation.end()};
}  // namespace scope_field
// Each field starts where the previous one ends: kind at 0, node at 1, the halves at 9 and 41,
// member at 73, generation at 81 and extra at 89, ending at 97. The build fails if this layout and
// kRemovalScopeLen disagree.
static_assert(scope_field::extra.end() == kRemovalScopeLen);

}  // namespace

std::vector<uint8_t> removal_scope(const PendingRemoval& removal) {
  std::vector<uint8_t> out(kRemovalScopeLen);
  uint8_t* p = out.data();
  scope_field::kind.store(p, removal.key.kind);
  scope_field::node.store(p, removal.key.node);
  scope_field::first.store(p, removal.key.first);
  scope_field::second.store(p, removal.key.second);
  scope_field::member.store(p, removal.member);
  scope_field::generation.store(p, removal.generation);
  scope_field::extra.store(p, removal.extra);
  return out;
}

std::optional<PendingRemoval> removal_from_scope(std::span<const uint8_t> scope) {
  // A scope of any other length gives no removal rather than a partial read.
  if (scope.size() != kRemovalScopeLen) return std::nullopt;
  const uint8_t* p = scope.data();
  PendingRemoval r;
  r.key.kind = scope_field::kind.load(p);
  r.key.node = scope_field::node.load(p);
  r.key.first = scope_field::first.load(p);
  r.key.second = scope_field::second.load(p);
  r.member = scope_field::member.load(p);
  r.generation = scope_field::generation.load(p);
  r.extra = scope_field::extra.load(p);
  return r;
}

}  // namespace qel::sensing
