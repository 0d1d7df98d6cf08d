#pragma once
// Groups of daemons derived from their names: daemons sharing a name form one group, and the text
// after the first "#" says what kind ("replica", "standby", "fork@<u64>"; anything else, or no
// "#", is a standalone group named by the whole name). Members are in ascending daemon id; groups
// are ordered by kind (standalone, replica, fork, standby), then by name in byte order. Also the
// role and lineage texts the tabs show. Pure; members point into the state copy they came from.

#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::drox {

enum class GroupKind : uint8_t { Standalone = 0, Replica = 1, Standby = 2, Fork = 3 };
enum class MemberRole : uint8_t { Solo = 0, Replica = 1, StandbyActive = 2, StandbyWarm = 3, Fork = 4 };

struct GroupMember {
  const grivix::DaemonView* daemon = nullptr;  // in the state copy the view was built from
  uint64_t id = 0;
  MemberRole role = MemberRole::Solo;
  uint16_t index = 0;
};

struct DaemonGroup {
  GroupKind kind = GroupKind::Standalone;
  uint64_t fork_seq = 0;
  std::string name;
  std::vector<GroupMember> members;  // at least one, ascending id
};

using DaemonMap = std::map<grivix::DaemonKey, grivix::DaemonView, grivix::DaemonKeyOrder>;

std::vector<DaemonGroup> group_view(const DaemonMap& daemons);

// "+"? digits only, within u64.
std::optional<uint64_t> parse_fork_seq(std::string_view text);

std::string group_member_role_label(MemberRole role, uint16_t index, GroupKind kind, uint64_t fork_seq);
// The label of the first member with `id`, coloured by its group's kind; "—" dim when none.
widgets::Span group_member_role_span(const std::vector<DaemonGroup>& view, uint64_t id);
std::string group_lineage_text(const DaemonGroup& group);
std::string member_role_text(const GroupMember& member);

}  // namespace qel::drox
