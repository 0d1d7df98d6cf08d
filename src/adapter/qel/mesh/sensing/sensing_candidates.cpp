#include "src/adapter/qel/mesh/sensing/sensing_candidates.hpp"

#include "src/adapter/qel/behavior/tag.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>

namespace qel::mesh {

namespace {

constexpr std::string_view kToolPrefix = "tool.";
constexpr std::string_view kToolIdSuffix = "tool_id";
constexpr std::string_view kQrpcPrefix = "qrpc:";
constexpr std::string_view kSoftwarePrefix = "software.";
constexpr std::string_view kToolDerivedPrefix = "tool:";  // the index's derived key of a tool id

// "tool." X "." "tool_id", X without '.'.
bool is_tool_id_key(std::string_view key) {
  if (!key.starts_with(kToolPrefix)) return false;
  const size_t dot = key.find('.', kToolPrefix.size());
  return dot != std::string_view::npos && key.substr(dot + 1) == kToolIdSuffix;
}

bool offers_tool(std::string_view text, std::string_view name) {
  if (text == name) return true;
  // Only a "software." tag whose text ends in the name can carry it as its value: parse no other.
  if (!text.starts_with(kSoftwarePrefix) || !text.ends_with(name) || text.size() <= name.size()) return false;
  const auto tag = behavior::Tag::parse(text);
  if (!tag) return false;
  const behavior::NamespacedTag* ns = tag->namespaced();
  return ns && ns->ns == behavior::TagNamespace::Software && ns->value && ns->value->text == name &&
         is_tool_id_key(ns->key);
}

struct Provisional {
  uint64_t version = 0;
  bool matching = false;
  std::set<std::string> texts;
};

// Whether this node keeps the named qRPC service from the open mesh.
bool restricted_service(const CandidateTables& t, std::string_view name) {
  if (!t.services || name.size() <= 4 || !name.starts_with(kQrpcPrefix)) return false;
  const auto visibility = t.services->visibility_of(std::string(name.substr(kQrpcPrefix.size())));
  return visibility && *visibility != behavior::ServiceVisibility::Public;
}

}  // namespace

bool matches_tool_tags(std::span<const std::string> tags, std::string_view name) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return offers_tool(t, name); });
}

std::vector<sensing::SensingCandidate> build_sensing_candidates(const std::string& name, const SensingLocalView& view,
                                                                sensing::SensingStats* stats) {
  const CandidateTables& t = view.tables;
  std::map<uint64_t, Provisional> found;  // ordered by node id
  uint64_t read = 0;
  if (t.index) {
    const behavior::CapabilityEntryTable& table = *t.index->table();
    const behavior::CapabilityPostings& postings = *t.index->postings();
    wire::ReaderLock lock(table.lock);
    // A node offers the name only through an entry posted under it, as a tag text or as a tool id
    // ("tool:{name}"): the posting sets name those nodes, whatever else the index holds.
    std::set<uint64_t> offering;
    {
      wire::ReaderLock posted(postings.lock);
      const auto add = [&](const behavior::TextPostings& map, std::string_view text) {
        const auto it = map.find(text);
        if (it == map.end()) return;
        for (const behavior::CapabilityEntryKey& key : it->second) offering.insert(key.node_id);
      };
      add(postings.tags, name);
      add(postings.derived, std::string(kToolDerivedPrefix) + name);
    }
    std::vector<const behavior::CapabilityEntry*> entries;
    for (const uint64_t node : offering) {
      const auto keys = table.nodes.find(node);
      if (keys == table.nodes.end()) continue;
      entries.clear();
      Provisional p;
      for (const behavior::CapabilityEntryKey& key : keys->second) {
        ++read;
        const auto it = table.entries.find(key);
        if (it == table.entries.end()) continue;
        const behavior::CapabilityEntry& e = it->second.entry;
        entries.push_back(&e);
        if (matches_tool_tags(e.tags, name)) {
          p.version = p.matching ? std::max(p.version, e.version) : e.version;
          p.matching = true;
        }
      }
      // The tag texts of every entry, collected only for a node that offers the name.
      if (!p.matching) continue;
      for (const behavior::CapabilityEntry* e : entries) p.texts.insert(e->tags.begin(), e->tags.end());
      found.emplace(node, std::move(p));
    }
  }
  if (stats != nullptr) sensing::count_in(stats->candidate_entries_read, read);
  if (restricted_service(t, name)) found.erase(view.self);

  const std::shared_ptr<PeerTable> peers = t.peers.lock();
  std::vector<sensing::SensingCandidate> out;
  out.reserve(found.size());
  for (auto& [node, p] : found) {
    std::optional<sensing::Key32> entity;
    if (node == view.self) {
      entity = view.self_entity;
    } else if (t.bindings) {
      if (const auto bound = t.bindings->entity_of(node)) entity = bound->bytes();
    }
    sensing::SensingCandidate c{.node_id = node, .version = p.version};
    // A node this node cannot learn the fleet root of: a known (verified) entity key admits it to
    // the fleet, and its tags count as carried under the fleet root. A serving node of another
    // fleet refuses the relay's interest by its own root check.
    c.root_match = entity.has_value();
    c.reachable = node == view.self || (peers && peers->get(node)) || (t.book && t.book->best_addr(node));
    if (node != view.self) {
      const Nanos latency = t.routes ? estimate_latency(*t.routes, node) : kUnknownLatency;
      c.latency = wire::Duration::from_nanos(static_cast<uint64_t>(latency.count()));
    }
    if (entity) {
      c.tags.reserve(p.texts.size());
      for (const std::string& text : p.texts) c.tags.push_back(sensing::split_candidate_tag(text, view.sensing_root));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qel::mesh
