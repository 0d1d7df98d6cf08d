#pragma once
// Assignment rules: how a node derives a peer's subnet from the capability tags it announces.
//
// Each rule looks at the tags whose text starts with its prefix; the rest of the text is looked up
// in the rule's value map, and the smallest matching tag text (byte-wise) decides the level byte
// the rule writes. Rules apply in list order, so a later rule that writes the same level wins when
// it matches. A map value of 0 means "no assignment" and is treated as an absent key.
//
// The caller renders each tag to its display text once and passes the texts. A rule list is
// immutable once built and may be evaluated from any thread at once.

#include "src/adapter/qel/subnet/subnet_id.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel::subnet {

// Transparent hashing so a rule's map is looked up with a string_view of the tag's remainder.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct AssignmentRule {
  std::string tag_prefix;  // empty matches every tag
  std::unordered_map<std::string, uint8_t, TextHash, std::equal_to<>> values;
  uint8_t level = 0;  // 0 writes level 1 (most significant byte) ... 3 writes level 4
};

// The index of the first rule whose level is above 3, if any. A list with such a rule is a
// configuration error: the option record's check refuses it before the list is used.
std::optional<std::size_t> first_invalid_assignment_rule(std::span<const AssignmentRule> rules);

// The subnet the rules assign to a peer announcing these tag texts. Never fails; an empty rule
// list or tag set gives global. A rule with a level above 3 is never applied (skipped).
SubnetId assign_subnet_id(std::span<const AssignmentRule> rules, std::span<const std::string_view> tag_texts);
SubnetId assign_subnet_id(std::span<const AssignmentRule> rules, std::span<const std::string> tag_texts);

}  // namespace qel::subnet
