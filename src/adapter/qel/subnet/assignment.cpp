/*
 * Derives a four-level subnet id from a node's tag texts. Each rule matches tags by prefix, looks
 * the rest of the tag up in its value table, and sets one level; levels with no match stay 0.
 */
#include "src/adapter/qel/subnet/assignment.hpp"

#include <array>
#include <vector>

namespace qel::subnet {

std::optional<std::size_t> first_invalid_assignment_rule(std::span<const AssignmentRule> rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Levels index a four-entry array, so only 0 to 3 are valid.
    if (rules[i].level > 3) return i;
  }
  return std::nullopt;
}

SubnetId assign_subnet_id(std::span<const AssignmentRule> rules, std::span<const std::string_view> tag_texts) {
  std::array<uint8_t, 4> levels{};
  for (const AssignmentRule& rule : rules) {
    // Invalid rules are skipped here, so an unchecked rule list cannot write out of bounds.
    if (rule.level > 3) continue;
    std::optional<std::string_view> best;
    uint8_t best_value = 0;
    for (const std::string_view text : tag_texts) {
      if (text.empty() || !text.starts_with(rule.tag_prefix)) continue;
      const auto it = rule.values.find(text.substr(rule.tag_prefix.size()));
      // A mapped value of 0 counts as no match, so it cannot displace a later-sorting tag with a
      // real value.
      if (it == rule.values.end() || it->second == 0) continue;
      // string_view ordering is byte-wise (char_traits<char> compares as unsigned char), and a
      // text that is a prefix of another orders first.
      if (!best || text < *best) {
        best = text;
        best_value = it->second;
      }
    }
    // A later rule for the same level overwrites an earlier one, but only when it found a match.
    if (best) levels[rule.level] = best_value;
  }
  return SubnetId::from_levels(levels[0], levels[1], levels[2], levels[3]);
}

SubnetId assign_subnet_id(std::span<const AssignmentRule> rules, std::span<const std::string> tag_texts) {
  // Views into tag_texts stay valid for the nested call, because the strings outlive it.
  std::vector<std::string_view> views(tag_texts.begin(), tag_texts.end());
  return assign_subnet_id(rules, std::span<const std::string_view>(views));
}

}  // namespace qel::subnet
