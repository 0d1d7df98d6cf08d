/*
 * Sorts daemons into display groups by name and produces role and lineage texts. group_view
 * buckets the map's entries by full name, and parse_name splits each name at the first "#" into
 * base name, kind and fork sequence. Members get ascending id order and a role and index according
 * to their group's kind, and groups are then ordered by kind rank and name. The label and text
 * functions turn a member's role and index into the strings the tabs show; group_member_role_span
 * also colours them by group kind.
 */
#include "drox/src/group_view.hpp"

#include "drox/src/widgets/palette.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qel::drox {
namespace {

// Gives the display order, in which Fork ranks before Standby although its enum value is higher.
// Any value outside the four cases ranks with Standalone.
int kind_rank(GroupKind kind) {
  switch (kind) {
    case GroupKind::Standalone:
      return 0;
    case GroupKind::Replica:
      return 1;
    case GroupKind::Fork:
      return 2;
    case GroupKind::Standby:
      return 3;
  }
  return 0;
}

struct Parsed {
  GroupKind kind = GroupKind::Standalone;
  uint64_t fork_seq = 0;
  std::string name;
};

// "db#replica" gives Replica "db", and "db#fork@+12" gives Fork "db" with seq 12. "db#fork@x" or
// "db#other" stays Standalone under the whole name. Only the first "#" splits, so "a#b#replica"
// has suffix "b#replica" and is Standalone.
Parsed parse_name(const std::string& full) {
  const size_t hash = full.find('#');
  if (hash == std::string::npos) return {GroupKind::Standalone, 0, full};
  const std::string_view suffix = std::string_view(full).substr(hash + 1);
  const std::string base = full.substr(0, hash);
  if (suffix == "replica") return {GroupKind::Replica, 0, base};
  if (suffix == "standby") return {GroupKind::Standby, 0, base};
  if (suffix.starts_with("fork@")) {
    if (auto seq = parse_fork_seq(suffix.substr(5))) return {GroupKind::Fork, *seq, base};
  }
  return {GroupKind::Standalone, 0, full};
}

// Clamps an index to 65535 so it fits the uint16_t field.
uint16_t capped(size_t j) { return static_cast<uint16_t>(std::min<size_t>(j, 65535)); }

}  // namespace

// Accepts at most one leading "+", then one or more ASCII digits. "+" alone or an empty text is
// rejected, and "007" gives 7.
std::optional<uint64_t> parse_fork_seq(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so any value above the uint64_t maximum is rejected;
    // "18446744073709551616" gives nullopt.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<DaemonGroup> group_view(const DaemonMap& daemons) {
  // Keyed by full name, so members of one group gather together. The pointers refer into `daemons`
  // and stay valid only while that map lives unchanged.
  std::map<std::string, std::vector<std::pair<uint64_t, const grivix::DaemonView*>>> buckets;
  for (const auto& [key, view] : daemons) buckets[key.name].emplace_back(key.id, &view);

  std::vector<DaemonGroup> groups;
  for (auto& [full, pairs] : buckets) {
    Parsed parsed = parse_name(full);
    // Members are ordered by ascending daemon id, which is what decides indexes and the active
    // standby.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    DaemonGroup group{parsed.kind, parsed.fork_seq, std::move(parsed.name), {}};
    for (size_t j = 0; j < pairs.size(); ++j) {
      GroupMember m{pairs[j].second, pairs[j].first, MemberRole::Solo, 0};
      switch (group.kind) {
        case GroupKind::Standalone:
          break;
        case GroupKind::Replica:
          m.role = MemberRole::Replica;
          m.index = capped(j);
          break;
        case GroupKind::Standby:
          // The lowest id is the active member and the rest are warm, numbered from 0; ids 5, 7
          // and 9 become active, warm[0] and warm[1].
          m.role = j == 0 ? MemberRole::StandbyActive : MemberRole::StandbyWarm;
          m.index = j == 0 ? 0 : capped(j - 1);
          break;
        case GroupKind::Fork:
          m.role = MemberRole::Fork;
          m.index = capped(j);
          break;
      }
      group.members.push_back(m);
    }
    groups.push_back(std::move(group));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const DaemonGroup& a, const DaemonGroup& b) {
    if (kind_rank(a.kind) != kind_rank(b.kind)) return kind_rank(a.kind) < kind_rank(b.kind);
    return a.name < b.name;
  });
  return groups;
}

std::string group_member_role_label(MemberRole role, uint16_t index, GroupKind kind, uint64_t fork_seq) {
  switch (role) {
    case MemberRole::Solo:
      return "SOLO";
    case MemberRole::Replica:
      return fmt::format("REP  m[{}]", index);
    case MemberRole::StandbyActive:
      return "STBY active";
    case MemberRole::StandbyWarm:
      return "STBY warm";
    case MemberRole::Fork:
      return kind == GroupKind::Fork ? fmt::format("FORK f[{}]@{}", index, fork_seq) : fmt::format("FORK f[{}]", index);
  }
  return {};
}

// Linear search over every member of every group; returns on the first member whose id matches.
widgets::Span group_member_role_span(const std::vector<DaemonGroup>& view, uint64_t id) {
  namespace palette = widgets::palette;
  for (const auto& group : view) {
    for (const auto& m : group.members) {
      if (m.id != id) continue;
      widgets::Color color = palette::kMuted;
      if (group.kind == GroupKind::Replica) color = palette::kAccent;
      if (group.kind == GroupKind::Standby) color = palette::kInfo;
      if (group.kind == GroupKind::Fork) color = palette::kWarn;
      return widgets::Span{group_member_role_label(m.role, m.index, group.kind, group.fork_seq),
                           widgets::Style{.fg = color}};
    }
  }
  return widgets::Span{"\u2014", palette::dim};
}

std::string group_lineage_text(const DaemonGroup& group) {
  const size_t n = group.members.size();
  switch (group.kind) {
    case GroupKind::Standalone:
      return "standalone \u00b7 no group";
    case GroupKind::Replica:
      return fmt::format("ReplicaGroup \u00b7 {} \u00b7 {} members", group.name, n);
    case GroupKind::Standby:
      // The warm count is n minus 1, guarded so a group with no members shows 0 rather than
      // wrapping.
      return fmt::format("StandbyGroup \u00b7 {} \u00b7 1 active + {} warm", group.name, n == 0 ? 0 : n - 1);
    case GroupKind::Fork:
      return fmt::format("ForkGroup \u00b7 {} \u00b7 parent @ seq={} \u00b7 {} forks", group.name, group.fork_seq, n);
  }
  return {};
}

std::string member_role_text(const GroupMember& member) {
  switch (member.role) {
    case MemberRole::Solo:
      return "solo \u00b7 no siblings";
    case MemberRole::Replica:
      return fmt::format("member[{}] \u00b7 interchangeable", member.index);
    case MemberRole::StandbyActive:
      return "ACTIVE \u00b7 processing";
    case MemberRole::StandbyWarm:
      return fmt::format("STANDBY warm[{}]", member.index);
    case MemberRole::Fork:
      return fmt::format("fork[{}] \u00b7 independent sibling", member.index);
  }
  return {};
}

}  // namespace qel::drox
