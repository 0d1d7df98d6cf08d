#pragma once
// A node's capability set (its tags and a text metadata map) and the set's two encodings.
//
// JSON form, written compactly: {"tags":[...],"metadata":{...}}, the tags as their text forms in
// ascending byte order of those texts, the metadata in ascending byte order of the keys, strings
// escaped by the canonical writer. Read strictly: an object whose members may come in any order,
// where a repeated "tags" or "metadata" fails ("duplicate field `tags`"), any other member is
// skipped and an absent one is empty; or an array [tags, metadata] (the positional form), where
// missing elements are empty and a third element fails. Every tag is parsed with `Tag::parse`
// (reserved tags included: received sets carry their sender's system tags), an empty tag text fails
// the whole set, a repeated tag is held once and a repeated metadata key keeps the later value.
//
// Compact form (the compact record encoding behind the format byte):
//   0    format byte 1
//   ...  tag count (varint), then each tag's text form as varint length and UTF-8 bytes
//   ...  metadata count (varint), then each entry in ascending key order as key and value, each a
//        varint length and UTF-8 bytes
// The writer emits the tags in set order, so every node writes the same bytes for one set.
// `decode` refuses truncation, over-long or non-minimal varints, counts that cannot fit in what is
// left, text that is not UTF-8 and empty tag texts; it ignores bytes after the last entry. It also
// takes the JSON object form (first byte "{"), followed by nothing but whitespace.
//
// Plain values; every function is pure and thread-safe.

#include "src/adapter/qel/behavior/tag.hpp"
#include "src/json/strict_json.hpp"
#include "src/json/writer.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::behavior {

inline constexpr uint8_t kCapabilitySetCompactFormat = 1;

struct CapabilitySet {
  TagSet tags;
  std::map<std::string, std::string> metadata;  // ascending byte order of the key

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

  // The JSON reader (`CapabilitySet::deserialize`), on a value of the strict reader.
  static Result<CapabilitySet, json::DecodeError> deserialize(const json::Value& value);
  // Compact form or JSON object; nothing for anything else, without a reason.
  static std::optional<CapabilitySet> decode(std::span<const uint8_t> bytes);
};

void write_capability_set_json(json::Writer& writer, const CapabilitySet& set);
std::string capability_set_json(const CapabilitySet& set);
std::vector<uint8_t> encode_capability_set_compact(const CapabilitySet& set);

}  // namespace qel::behavior
