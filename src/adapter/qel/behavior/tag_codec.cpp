/*
 * Converts a CapabilitySet to and from JSON and a compact binary record. `decode` chooses a path
 * by the first byte. The format byte goes to `decode_compact`. A '{' goes through the strict JSON
 * parser into `deserialize`, which hands the two known fields to `read_tags` and `read_metadata`.
 * Every failure on the `decode` path becomes an empty optional, while `deserialize` returns the
 * error itself.
 */
#include "src/adapter/qel/behavior/tag_codec.hpp"

#include "wire/src/codec/record.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qel::behavior {
namespace {

// The order is used by index: `deserialize` reads slot 0 as the tags and slot 1 as the metadata.
constexpr std::array<std::string_view, 2> kFields = {"tags", "metadata"};

// Each array element must be a string that `Tag::parse` accepts. A parse failure becomes a
// DecodeError carrying that element's own offset, so the error points at the item rather than at
// the array.
Result<TagSet, json::DecodeError> read_tags(const json::Value& v) {
  if (v.type != json::Value::Type::Array) return json::invalid_type(v, "a sequence");
  TagSet tags;
  for (const json::Value& item : v.items) {
    auto text = json::read_string(item);
    if (!text) return text.error();
    auto tag = Tag::parse(*text);
    if (!tag) {
      json::DecodeError e = tag_error_message(tag.error());
      e.offset = item.offset;
      return e;
    }
    tags.insert(std::move(*tag));
  }
  return tags;
}

Result<std::map<std::string, std::string>, json::DecodeError> read_metadata(const json::Value& v) {
  if (v.type != json::Value::Type::Object) return json::invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const json::Member& m : v.members) {
    auto text = json::read_string(m.value);
    if (!text) return text.error();
    // A later member with the same key overwrites an earlier one.
    out.insert_or_assign(m.key, std::string(*text));
  }
  return out;
}

// Skips byte 0, which `decode` has already matched to the format byte. Any short read, bad string
// or unparsable tag fails the whole set, and reading stops after the last entry without looking at
// what follows.
std::optional<CapabilitySet> decode_compact(std::span<const uint8_t> bytes) {
  wire::RecordReader r(bytes.subspan(1));
  CapabilitySet set;
  // Every tag takes at least its length byte, every entry two: the counts are bounded by the input.
  auto tag_count = r.read_length(1);
  if (!tag_count) return std::nullopt;
  for (std::size_t i = 0; i < *tag_count; ++i) {
    auto text = r.read_string();
    if (!text) return std::nullopt;
    auto tag = Tag::parse(*text);
    if (!tag) return std::nullopt;
    set.tags.insert(std::move(*tag));
  }
  auto entry_count = r.read_length(2);
  if (!entry_count) return std::nullopt;
  for (std::size_t i = 0; i < *entry_count; ++i) {
    auto key = r.read_string();
    if (!key) return std::nullopt;
    auto value = r.read_string();
    if (!value) return std::nullopt;
    set.metadata.insert_or_assign(std::string(*key), std::string(*value));
  }
  return set;
}

}  // namespace

Result<CapabilitySet, json::DecodeError> CapabilitySet::deserialize(const json::Value& value) {
  auto fields = json::struct_fields(value, "CapabilitySet", kFields, 0, json::UnknownFields::Skip);
  if (!fields) return fields.error();
  CapabilitySet out;
  if (const json::Value* tags = (*fields)[0]) {
    auto read = read_tags(*tags);
    if (!read) return read.error();
    out.tags = std::move(*read);
  }
  if (const json::Value* metadata = (*fields)[1]) {
    auto read = read_metadata(*metadata);
    if (!read) return read.error();
    out.metadata = std::move(*read);
  }
  return out;
}

// Bytes starting with the format byte take the compact path and bytes starting with '{' take the
// JSON path. Anything else, including an empty span, gives nothing.
std::optional<CapabilitySet> CapabilitySet::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] == kCapabilitySetCompactFormat) return decode_compact(bytes);
  if (bytes[0] != '{') return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto tree = json::parse_strict_json(text, json::DuplicateKeys::Keep);
  if (!tree) return std::nullopt;
  auto set = deserialize(*tree);
  if (!set) return std::nullopt;
  return std::move(*set);
}

// Tag texts are copied and sorted so the array comes out in byte order whatever order TagSet
// iterates in. Metadata needs no sort, since its map is already ordered by key.
void write_capability_set_json(json::Writer& writer, const CapabilitySet& set) {
  std::vector<std::string> texts;
  texts.reserve(set.tags.size());
  for (const Tag& tag : set.tags) texts.push_back(tag.text());
  std::sort(texts.begin(), texts.end());
  writer.begin_object();
  writer.key("tags");
  writer.begin_array();
  for (const std::string& t : texts) writer.string(t);
  writer.end_array();
  writer.key("metadata");
  writer.begin_object();
  for (const auto& [k, v] : set.metadata) {
    writer.key(k);
    writer.string(v);
  }
  writer.end_object();
  writer.end_object();
}

std::string capability_set_json(const CapabilitySet& set) {
  std::string out;
  json::Writer writer(out);
  write_capability_set_json(writer, set);
  return out;
}

std::vector<uint8_t> encode_capability_set_compact(const CapabilitySet& set) {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  w.put_u8(kCapabilitySetCompactFormat);
  w.put_length(set.tags.size());
  std::string text;
  for (const Tag& tag : set.tags) {
    // The one buffer is reused for every tag, so it must be cleared because `append_text` appends.
    text.clear();
    tag.append_text(text);
    w.put_string(text);
  }
  w.put_length(set.metadata.size());
  for (const auto& [k, v] : set.metadata) {
    w.put_string(k);
    w.put_string(v);
  }
  return out;
}

}  // namespace qel::behavior
