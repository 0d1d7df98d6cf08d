/*
 * Wraps a sharded map from registered key to config. `channel_config_for` tries an exact `get`,
 * then scans every key for the longest byte prefix, then does a second `get` of that key.
 */
#include "src/adapter/qel/channel/channel_config.hpp"

namespace qel::channel {

void ChannelConfigRegistry::set(std::string_view key, ChannelConfig config) {
  map_.update(std::string(key), [&](ChannelConfig* existing, std::optional<ChannelConfig>& insert) {
    if (existing) {
      *existing = std::move(config);
    } else {
      insert = std::move(config);
    }
    return 0;
  });
}

void ChannelConfigRegistry::remove(std::string_view key) {
  map_.with_write(std::string(key), [](auto& map, const auto& k) { map.erase(k); });
}

std::optional<ChannelConfig> ChannelConfigRegistry::get(std::string_view key) const {
  return map_.get(std::string(key));
}

std::vector<std::pair<std::string, ChannelConfig>> ChannelConfigRegistry::entries() const {
  std::vector<std::pair<std::string, ChannelConfig>> out;
  map_.for_each([&](const auto& k, const ChannelConfig& config) { out.emplace_back(k.id, config); });
  return out;
}

// A linear scan over all entries. For keys "a" and "a/b" and the name "a/bc", both keys match and
// "a/b" wins as the longer one; an empty key matches any name.
std::optional<std::string> ChannelConfigRegistry::longest_prefix_match(std::string_view name) const {
  std::optional<std::string> best;
  map_.for_each([&](const auto& k, const ChannelConfig&) {
    const std::string& key = k.id;
    if (key.size() > name.size() || name.compare(0, key.size(), key) != 0) return;
    if (!best || key.size() >= best->size()) best = key;
  });
  return best;
}

std::optional<ChannelConfigMatch> channel_config_for(const ChannelConfigRegistry& registry, std::string_view name) {
  if (auto exact = registry.get(name)) return ChannelConfigMatch{std::move(*exact), std::nullopt};
  auto prefix = registry.longest_prefix_match(name);
  if (!prefix) return std::nullopt;
  // The prefix may have been removed since the scan, so this lookup can miss.
  auto config = registry.get(*prefix);
  if (!config) return std::nullopt;
  return ChannelConfigMatch{std::move(*config), std::move(prefix)};
}

}  // namespace qel::channel
