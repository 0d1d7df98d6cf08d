/*
 * Cleans a received announcement before indexing. `strip_reserved_metadata` erases each reserved
 * key that is present from the metadata map. `filter_heat_tags` makes two passes: it first
 * collects the channel of every "causal:" tag, then walks the set once, erasing heat tags that
 * fail their rule and leaving every other tag untouched.
 */
#include "src/adapter/qel/behavior/announcement_ingest.hpp"

#include <set>
#include <string>

namespace qel::behavior {

namespace {

// The channel a "causal:" tag's rest names: up to its first ":" or "[".
std::string_view causal_channel(std::string_view rest) { return rest.substr(0, rest.find_first_of(":[")); }

// The channel a non-blob "heat:" tag's rest names: up to its first "=".
std::string_view heat_channel(std::string_view rest) { return rest.substr(0, rest.find('=')); }

}  // namespace

void strip_reserved_metadata(CapabilityAnnouncement& announcement) {
  auto& metadata = announcement.capabilities.metadata;
  for (std::string_view key : kReservedMetadataKeys) {
    if (auto it = metadata.find(std::string(key)); it != metadata.end()) metadata.erase(it);
  }
}

void filter_heat_tags(TagSet& tags) {
  // The views point into the causal tags' text, which stays valid because the second pass erases
  // only heat tags.
  std::set<std::string_view, std::less<>> channels;
  for (const Tag& t : tags) {
    if (const ReservedTag* r = t.reserved(); r && r->prefix == ReservedPrefix::Causal) {
      channels.insert(causal_channel(r->rest));
    }
  }
  // Blob heat tags are counted in set order. With a limit of 256, the 257th "heat:blob:" tag and
  // any after it are erased.
  std::size_t budget = kMaxBlobHeatTags;
  for (auto it = tags.begin(); it != tags.end();) {
    const ReservedTag* r = it->reserved();
    bool keep = true;
    if (r && r->prefix == ReservedPrefix::Heat) {
      if (std::string_view(r->rest).starts_with("blob:")) {
        keep = budget > 0;
        if (keep) --budget;
      } else {
        keep = channels.contains(heat_channel(r->rest));
      }
    }
    // `erase` returns the following element, so the loop advances without skipping a tag after a
    // removal.
    it = keep ? std::next(it) : tags.erase(it);
  }
}

}  // namespace qel::behavior
