// Groups derived from daemon names: kinds, ordering, roles and their texts.

#include "drox/src/group_view.hpp"
#include "drox/src/widgets/palette.hpp"

#include <gtest/gtest.h>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

// Builds a DaemonMap whose keys pair each name with its id, so repeated names with distinct ids
// stay as separate entries. Each view carries only the name.
DaemonMap daemons(std::vector<std::pair<std::string, uint64_t>> named) {
  DaemonMap map;
  for (auto& [name, id] : named) {
    grivix::DaemonView v;
    v.name = name;
    map.emplace(grivix::DaemonKey{name, id}, v);
  }
  return map;
}

// Returns the group names in the order group_view produced them, so an ordering can be compared as
// one vector.
std::vector<std::string> names(const std::vector<DaemonGroup>& view) {
  std::vector<std::string> out;
  for (const auto& g : view) out.push_back(g.name);
  return out;
}

TEST(GroupView, KindRankFirstThenNames) {
  // The kinds rank Standalone, Replica, Fork, Standby. Names only order groups within one kind,
  // which is why "z" comes before "c" and "b" here.
  const auto map = daemons({{"a", 1}, {"z#replica", 2}, {"c#fork@1", 3}, {"b#standby", 4}});
  const auto view = group_view(map);
  EXPECT_EQ(names(view), (std::vector<std::string>{"a", "z", "c", "b"}));
  EXPECT_EQ(view[0].kind, GroupKind::Standalone);
  EXPECT_EQ(view[1].kind, GroupKind::Replica);
  EXPECT_EQ(view[2].kind, GroupKind::Fork);
  // The digits after "@" in "#fork@1" become fork_seq. Other kinds leave fork_seq at 0.
  EXPECT_EQ(view[2].fork_seq, 1u);
  EXPECT_EQ(view[3].kind, GroupKind::Standby);
}

TEST(GroupView, StandbyMembersByIdActiveThenWarm) {
  const auto map = daemons({{"b#standby", 5}, {"b#standby", 3}, {"b#standby", 9}});
  const auto view = group_view(map);
  ASSERT_EQ(view.size(), 1u);
  const auto& m = view[0].members;
  ASSERT_EQ(m.size(), 3u);
  // Members are sorted by id, so 3 comes first, and the lowest id takes the StandbyActive role.
  EXPECT_EQ(m[0].id, 3u);
  EXPECT_EQ(m[0].role, MemberRole::StandbyActive);
  EXPECT_EQ(m[0].index, 0);
  EXPECT_EQ(m[1].id, 5u);
  EXPECT_EQ(m[1].role, MemberRole::StandbyWarm);
  // Warm members are numbered among themselves from 0, so id 5 is warm index 0 and id 9 is warm
  // index 1, while the active member keeps index 0.
  EXPECT_EQ(m[1].index, 0);
  EXPECT_EQ(m[2].index, 1);
  EXPECT_EQ(group_member_role_label(m[0].role, m[0].index, view[0].kind, 0), "STBY active");
  EXPECT_EQ(group_member_role_label(m[1].role, m[1].index, view[0].kind, 0), "STBY warm");
  EXPECT_EQ(group_lineage_text(view[0]), "StandbyGroup \u00b7 b \u00b7 1 active + 2 warm");
  EXPECT_EQ(member_role_text(m[1]), "STANDBY warm[0]");
  // A member points at the map's own entry. With all three names equal, the map's first entry is
  // id 3.
  EXPECT_EQ(m[0].daemon, &map.begin()->second);
}

TEST(GroupView, SuffixesThatAreNotKnownKindsAreStandaloneNames) {
  struct Case {
    std::string name;
    GroupKind kind;
    std::string group;
    uint64_t seq;
  };
  // A leading "+" is accepted and UINT64_MAX still parses, but one more overflows and leaves the
  // whole name standalone. An empty or signed seq, text after "replica", or a second "#" also keep
  // the name whole. "#replica" gives a Replica group with an empty name.
  for (const Case& c : {Case{"x#fork@+12", GroupKind::Fork, "x", 12},
                        Case{"x#fork@18446744073709551615", GroupKind::Fork, "x", UINT64_MAX},
                        Case{"x#fork@18446744073709551616", GroupKind::Standalone, "x#fork@18446744073709551616", 0},
                        Case{"cam#fork@", GroupKind::Standalone, "cam#fork@", 0},
                        Case{"cam#fork@-1", GroupKind::Standalone, "cam#fork@-1", 0},
                        Case{"cam#replica2", GroupKind::Standalone, "cam#replica2", 0},
                        Case{"a#b#replica", GroupKind::Standalone, "a#b#replica", 0},
                        Case{"", GroupKind::Standalone, "", 0},
                        Case{"#replica", GroupKind::Replica, "", 0}}) {
    const auto view = group_view(daemons({{c.name, 1}}));
    ASSERT_EQ(view.size(), 1u) << c.name;
    EXPECT_EQ(view[0].kind, c.kind) << c.name;
    EXPECT_EQ(view[0].name, c.group) << c.name;
    EXPECT_EQ(view[0].fork_seq, c.seq) << c.name;
  }
}

TEST(GroupView, ReplicasStandbysAndForksOfOneNameAreSeparateGroups) {
  const auto view = group_view(
      daemons({{"cam#replica", 1}, {"cam#replica", 2}, {"cam#standby", 3}, {"cam#fork@9", 4}, {"cam#fork@7", 5}}));
  // The same base name yields one replica group with two members, two fork groups (seq 7 and 9)
  // and one standby group.
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view[0].kind, GroupKind::Replica);
  EXPECT_EQ(view[0].members[1].index, 1);
  EXPECT_EQ(group_member_role_label(MemberRole::Replica, 1, GroupKind::Replica, 0), "REP  m[1]");
  EXPECT_EQ(group_lineage_text(view[0]), "ReplicaGroup \u00b7 cam \u00b7 2 members");
  // Fork groups of one name keep their bucket order (the names compare equal).
  EXPECT_EQ(view[1].fork_seq, 7u);
  EXPECT_EQ(view[2].fork_seq, 9u);
  EXPECT_EQ(group_member_role_label(MemberRole::Fork, 0, GroupKind::Fork, 7), "FORK f[0]@7");
  // The "@seq" suffix is written only when the kind passed is Fork. With Replica it is dropped
  // even though the seq is 7.
  EXPECT_EQ(group_member_role_label(MemberRole::Fork, 2, GroupKind::Replica, 7), "FORK f[2]");
  EXPECT_EQ(group_lineage_text(view[1]), "ForkGroup \u00b7 cam \u00b7 parent @ seq=7 \u00b7 1 forks");
  EXPECT_EQ(view[3].kind, GroupKind::Standby);
}

TEST(GroupView, RoleSpanColouredByKindOrADashForAnUnknownId) {
  const auto view = group_view(daemons({{"solo", 1}, {"r#replica", 2}}));
  // The span is looked up by daemon id across every group of the view.
  const auto solo = group_member_role_span(view, 1);
  EXPECT_EQ(solo.text, "SOLO");
  EXPECT_EQ(solo.style.fg, widgets::palette::kMuted);
  EXPECT_EQ(group_member_role_span(view, 2).style.fg, widgets::palette::kAccent);
  // An id found in no group yields an em dash in the dim style rather than a role text.
  const auto none = group_member_role_span(view, 99);
  EXPECT_EQ(none.text, "\u2014");
  EXPECT_EQ(none.style, widgets::palette::dim);
  EXPECT_EQ(group_lineage_text(view[0]), "standalone \u00b7 no group");
  EXPECT_EQ(member_role_text(view[0].members[0]), "solo \u00b7 no siblings");
  EXPECT_EQ(member_role_text(view[1].members[0]), "member[0] \u00b7 interchangeable");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
