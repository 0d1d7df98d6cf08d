#pragma once
// One capability tag: a short text that says what a node offers, parsed into one of three shapes.
//
//   Reserved     starts with one of the five system prefixes "causal:", "dataforts:", "fork-of:",
//                "heat:", "scope:" (set only by the system itself); the rest follows the prefix
//   Namespaced   "hardware", "software", "devices" or "dataforts", ".", a key, and optionally a
//                separator ("=" or ":", whichever comes first after the ".") and a value
//   Opaque       every other non-empty text
//
// Parsing never fails on content, only on the empty text, and writing a parsed tag back gives the
// parsed text byte for byte. Namespace words and prefixes match exactly (case-sensitive); the
// separator is part of a tag's identity ("hardware.gpu=1" and "hardware.gpu:1" differ).
//
// Tags are totally ordered: by shape (namespaced without a value, namespaced with a value,
// reserved, opaque), then namespace number, key, value and separator ("=" before ":"), or prefix
// and rest, or text; texts compare byte-wise. Two tags are equal exactly when that order ties, so
// a `TagSet` holds each tag once. Plain values; every function is pure and thread-safe.

#include "src/json/strict_json.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace qel::behavior {

enum class TagNamespace : uint8_t { Hardware = 0, Software = 1, Devices = 2, Dataforts = 3 };
enum class TagSeparator : uint8_t { Equals = 0, Colon = 1 };
enum class ReservedPrefix : uint8_t { Causal = 0, Dataforts = 1, ForkOf = 2, Heat = 3, Scope = 4 };

// "hardware", "software", "devices", "dataforts".
std::string_view namespace_word(TagNamespace ns);
// "=" or ":".
char separator_char(TagSeparator sep);
// The prefix with its trailing ":" ("causal:").
std::string_view prefix_text(ReservedPrefix prefix);

// The reserved prefix `text` starts with, or nothing.
std::optional<ReservedPrefix> reserved_prefix_of(std::string_view text);

struct TagError {
  enum class Kind { Empty, ReservedPrefix };

  Kind kind = Kind::Empty;
  behavior::ReservedPrefix prefix = behavior::ReservedPrefix::Causal;  // ReservedPrefix: the prefix found
  std::string tag;                                                      // ReservedPrefix: the whole text

  // "capability tag must be non-empty" or
  // "tag {tag} starts with reserved prefix {prefix}; user code cannot emit reserved-prefix tags".
  std::string text() const;
  friend bool operator==(const TagError&, const TagError&) = default;
};

// The JSON decoding error whose text is the tag error's text.
json::DecodeError tag_error_message(const TagError& error);

struct TagValue {
  TagSeparator separator = TagSeparator::Equals;
  std::string text;  // may be empty
  friend bool operator==(const TagValue&, const TagValue&) = default;
};

struct NamespacedTag {
  TagNamespace ns = TagNamespace::Hardware;
  std::string key;  // may be empty
  std::optional<TagValue> value;
  friend bool operator==(const NamespacedTag&, const NamespacedTag&) = default;
};

struct ReservedTag {
  ReservedPrefix prefix = ReservedPrefix::Causal;
  std::string rest;  // may be empty
  friend bool operator==(const ReservedTag&, const ReservedTag&) = default;
};

struct OpaqueTag {
  std::string text;  // never empty when parsed
  friend bool operator==(const OpaqueTag&, const OpaqueTag&) = default;
};

class Tag {
 public:
  using Shape = std::variant<NamespacedTag, ReservedTag, OpaqueTag>;

  Tag(NamespacedTag t) : shape_(std::move(t)) {}  // NOLINT(implicit)
  Tag(ReservedTag t) : shape_(std::move(t)) {}    // NOLINT(implicit)
  Tag(OpaqueTag t) : shape_(std::move(t)) {}      // NOLINT(implicit)

  // The general parser: reserved prefixes give `Reserved`; fails only on the empty text.
  static Result<Tag, TagError> parse(std::string_view text);
  // For tags that user code supplies: the empty text and reserved prefixes are refused.
  static Result<Tag, TagError> parse_user(std::string_view text);

  const Shape& shape() const { return shape_; }
  const NamespacedTag* namespaced() const { return std::get_if<NamespacedTag>(&shape_); }
  const ReservedTag* reserved() const { return std::get_if<ReservedTag>(&shape_); }
  const OpaqueTag* opaque() const { return std::get_if<OpaqueTag>(&shape_); }

  // The text form (`Tag::fmt`).
  std::string text() const;
  void append_text(std::string& out) const;

  friend bool operator==(const Tag&, const Tag&) = default;
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b);

 private:
  Shape shape_;
};

// Ordered by the tag order above, so iteration is deterministic on every node.
using TagSet = std::set<Tag, std::less<>>;

// Parses `text` with `Tag::parse_user` and inserts the tag; failures are dropped without a report.
void collect_user_tag(TagSet& set, std::string_view text);

}  // namespace qel::behavior
