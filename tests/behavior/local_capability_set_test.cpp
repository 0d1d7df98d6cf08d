// The announced capability set: base tags with the feature tag and one NAT tag, NAT tags replaced
// by the current class, hidden services kept out even when the base set carries them, and the
// tool tags and metadata of a registration.
#include "src/adapter/qel/behavior/local_capability_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

// Collapses the tag set to the tags' text forms, so expectations can be written as plain string
// sets.
std::set<std::string> texts(const CapabilitySet& s) {
  std::set<std::string> out;
  for (const Tag& t : s.tags) out.insert(t.text());
  return out;
}

// Each base tag goes through collect_user_tag, the same helper the announcement test uses for a
// user tag.
CapabilitySet base_of(std::initializer_list<const char*> tags) {
  CapabilitySet s;
  for (const char* t : tags) collect_user_tag(s.tags, t);
  return s;
}

// With every advertise flag left at its default, all six feature tags are added. Clearing the
// flags for ack ranges, restart and checked sync removes exactly those three tags. Clearing the
// other three flags leaves only the base tags and the NAT tag.
TEST(LocalCapabilitySet, ADefaultNodeAnnouncesItsBaseTagsTheFeatureTagAndOneNatTag) {
  LocalCapabilityInputs in;
  in.base = base_of({"edge", "gpu"});
  EXPECT_EQ(texts(build_local_capability_set(in)),
            (std::set<std::string>{"edge", "gpu", "qel.reliable.stream_ack_ranges@1", "qel.reliable.stream_restart@1",
                                   "qel.redex.response_stream@1", "qel.migration.reliable_stream@1",
                                   "qel.migration.settle@1", "qel.redex.checked_sync@1", "nat:unknown"}));
  in.advertise_stream_ack_ranges = false;
  in.advertise_stream_restart = false;
  in.advertise_checked_sync = false;
  EXPECT_EQ(texts(build_local_capability_set(in)),
            (std::set<std::string>{"edge", "gpu", "qel.redex.response_stream@1", "qel.migration.reliable_stream@1",
                                   "qel.migration.settle@1", "nat:unknown"}));
  in.advertise_replication_stream = false;
  in.advertise_migration_stream = false;
  in.advertise_migration_settle = false;
  EXPECT_EQ(texts(build_local_capability_set(in)), (std::set<std::string>{"edge", "gpu", "nat:unknown"}));
}

// The base already carries nat:open and nat:cone, yet each result holds exactly one NAT tag. Class
// 1 maps to open, 2 to cone and 3 to symmetric. Class 0, and the classes 4 and 9 tried here, map
// to nat:unknown. Any NAT tag from the base is replaced rather than kept.
TEST(LocalCapabilitySet, TheNatTagFollowsTheCurrentClass) {
  struct Case {
    uint8_t nat_class;
    const char* tag;
  };
  for (const Case c : {Case{0, "nat:unknown"}, Case{1, "nat:open"}, Case{2, "nat:cone"}, Case{3, "nat:symmetric"},
                       Case{4, "nat:unknown"}, Case{9, "nat:unknown"}}) {
    LocalCapabilityInputs in;
    in.base = base_of({"nat:open", "nat:cone"});
    // Every feature flag is turned off, so the NAT tag is the only tag left to compare.
    in.advertise_stream_ack_ranges = false;
    in.advertise_stream_restart = false;
    in.advertise_replication_stream = false;
    in.advertise_migration_stream = false;
    in.advertise_migration_settle = false;
    in.advertise_checked_sync = false;
    in.nat_class = c.nat_class;
    EXPECT_EQ(texts(build_local_capability_set(in)), std::set<std::string>{c.tag}) << int(c.nat_class);
  }
}

// The base lists qrpc:echo and qrpc:vault, but those services are OwnerAudience and GrantHolders,
// so both tags are removed. Only the Public service pub is added, as qrpc:pub.
TEST(LocalCapabilitySet, HiddenServicesStayOutOfThePublicSetEvenFromTheBase) {
  LocalCapabilityInputs in;
  in.base = base_of({"qrpc:echo", "qrpc:vault"});
  in.advertise_stream_ack_ranges = false;
  in.advertise_stream_restart = false;
  in.advertise_replication_stream = false;
  in.advertise_migration_stream = false;
  in.advertise_migration_settle = false;
  in.advertise_checked_sync = false;
  in.services = {{"echo", ServiceVisibility::OwnerAudience},
                 {"pub", ServiceVisibility::Public},
                 {"vault", ServiceVisibility::GrantHolders}};
  EXPECT_EQ(texts(build_local_capability_set(in)), (std::set<std::string>{"qrpc:pub", "nat:unknown"}));
  // service_names_with_visibility picks the names whose visibility matches, here one name per
  // hidden kind.
  EXPECT_EQ(service_names_with_visibility(in.services, ServiceVisibility::OwnerAudience),
            std::vector<std::string>{"echo"});
  EXPECT_EQ(service_names_with_visibility(in.services, ServiceVisibility::GrantHolders),
            std::vector<std::string>{"vault"});
}

// Only the fields that were set become metadata: streaming is written as "1" and the tags are
// joined with commas. The unset description and pricing terms leave no key at all. Every key has
// the form tool::<tool_id>::<field>, and the registration also adds the tag ai-tool:<tool_id>.
TEST(LocalCapabilitySet, AToolRegistrationAddsItsTagAndOnlyTheMetadataItHas) {
  LocalCapabilityInputs in;
  ToolRegistration t;
  t.tool_id = "t1";
  t.name = "Tool one";
  t.version = "1.0.0";
  t.streaming = true;
  t.tags = {"a", "b"};
  in.tools = {t};
  const CapabilitySet s = build_local_capability_set(in);
  EXPECT_TRUE(texts(s).contains("ai-tool:t1"));
  EXPECT_EQ(s.metadata.at("tool::t1::streaming"), "1");
  EXPECT_EQ(s.metadata.at("tool::t1::tags"), "a,b");
  EXPECT_FALSE(s.metadata.contains("tool::t1::description"));
  EXPECT_FALSE(s.metadata.contains("tool::t1::pricing_terms"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
