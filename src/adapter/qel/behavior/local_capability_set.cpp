/*
 * Assembles the announced capability set in a fixed order. It starts from the moved base set, adds
 * public service tags and removes hidden ones, then adds tool descriptors, tool tags and metadata,
 * then the feature tags. It clears every "nat:" tag before adding the single current one. Removal
 * follows addition at each stage, so a hidden service or a stale NAT tag carried by the base set
 * never survives.
 */
#include "src/adapter/qel/behavior/local_capability_set.hpp"

#include "src/adapter/qel/behavior/local_org_messages.hpp"

#include <fmt/format.h>

#include <utility>

namespace qel::behavior {

// Both 0 and any value above 3 fall to the default.
std::string_view nat_tag(uint8_t nat_class) {
  switch (nat_class) {
    case 1: return "nat:open";
    case 2: return "nat:cone";
    case 3: return "nat:symmetric";
    default: return "nat:unknown";
  }
}

std::vector<std::string> service_names_with_visibility(const std::vector<ServiceEntry>& services,
                                                       ServiceVisibility visibility) {
  std::vector<std::string> out;
  for (const ServiceEntry& s : services) {
    if (s.visibility == visibility) out.push_back(s.name);
  }
  return out;
}

namespace {

// {"a","b","c"} gives "a,b,c", and an empty list gives "".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

void add_services(CapabilitySet& s, const std::vector<ServiceEntry>& services) {
  if (services.empty()) return;
  for (const ServiceEntry& e : services) {
    // Public service "echo" becomes the user tag "qrpc:echo".
    if (e.visibility == ServiceVisibility::Public) collect_user_tag(s.tags, service_tag_text(e.name));
  }
  // This runs after the public pass. A name registered both publicly and as hidden, or a hidden
  // service's tag already in the base set, therefore ends up removed. Text that does not parse as
  // a user tag is skipped.
  for (const ServiceVisibility hidden : {ServiceVisibility::OwnerAudience, ServiceVisibility::GrantHolders}) {
    for (const std::string& name : service_names_with_visibility(services, hidden)) {
      auto tag = Tag::parse_user(service_tag_text(name));
      if (tag) s.tags.erase(*tag);
    }
  }
}

void add_tools(CapabilitySet& s, const std::vector<ToolRegistration>& tools) {
  if (tools.empty()) return;
  std::vector<ToolDescriptor> descriptors;
  descriptors.reserve(tools.size());
  for (const ToolRegistration& t : tools) {
    descriptors.push_back(ToolDescriptor{t.tool_id, t.name, t.version, t.requires_, t.input_schema, t.output_schema,
                                         t.estimated_time_ms, t.stateless});
  }
  // tool_descriptors_for_announce takes the set and returns the new one. The tag and metadata loop
  // below runs afterwards, so its additions land in the returned set.
  s = tool_descriptors_for_announce(std::move(s), std::move(descriptors));
  for (const ToolRegistration& t : tools) {
    collect_user_tag(s.tags, "ai-tool:" + t.tool_id);
    // Keys are per tool. For tool_id "sum" with tags {"text","nlp"}, this gives "tool::sum::tags"
    // = "text,nlp". Streaming is stored as "1" and left absent otherwise.
    if (t.description) s.metadata[fmt::format("tool::{}::description", t.tool_id)] = *t.description;
    if (t.streaming) s.metadata[fmt::format("tool::{}::streaming", t.tool_id)] = "1";
    if (!t.tags.empty()) s.metadata[fmt::format("tool::{}::tags", t.tool_id)] = joined(t.tags);
    if (t.pricing_terms) s.metadata[fmt::format("tool::{}::pricing_terms", t.tool_id)] = *t.pricing_terms;
  }
}

}  // namespace

CapabilitySet build_local_capability_set(LocalCapabilityInputs in) {
  CapabilitySet s = std::move(in.base);
  add_services(s, in.services);
  add_tools(s, in.tools);
  if (in.advertise_stream_ack_ranges) collect_user_tag(s.tags, kStreamAckRangesFeatureTag);
  if (in.advertise_stream_restart) collect_user_tag(s.tags, kStreamRestartFeatureTag);
  if (in.advertise_replication_stream) collect_user_tag(s.tags, kReplicationStreamFeatureTag);
  if (in.advertise_migration_stream) collect_user_tag(s.tags, kMigrationStreamFeatureTag);
  if (in.advertise_migration_settle) collect_user_tag(s.tags, kMigrationSettleFeatureTag);
  if (in.advertise_checked_sync) collect_user_tag(s.tags, kCheckedSyncFeatureTag);
  // If the base carries "nat:cone" and nat_class is 3, only "nat:symmetric" remains.
  std::erase_if(s.tags, [](const Tag& t) { return t.text().starts_with("nat:"); });
  collect_user_tag(s.tags, nat_tag(in.nat_class));
  return s;
}

}  // namespace qel::behavior
