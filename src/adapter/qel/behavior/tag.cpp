/*
 * Parses capability tag texts into reserved, namespaced or opaque shapes, writes them back as
 * text, and orders them. `parse` tries the reserved prefixes first, then a known namespace word
 * before the first '.', and otherwise falls back to opaque. `parse_user` refuses reserved prefixes
 * before handing off to `parse`. The comparison ranks shapes first and then compares the fields
 * within a shape.
 */
#include "src/adapter/qel/behavior/tag.hpp"

#include <array>

namespace qel::behavior {
namespace {

// The arrays are indexed by `ReservedPrefix` and `TagNamespace` values, so each must stay in its
// enum's order.
constexpr std::array<std::string_view, 5> kPrefixes = {"causal:", "dataforts:", "fork-of:", "heat:", "scope:"};
constexpr std::array<std::string_view, 4> kNamespaceWords = {"hardware", "software", "devices", "dataforts"};

// Shapes in tag order.
int shape_rank(const Tag& t) {
  // Ranks 0 and 1 split namespaced tags by whether they carry a value, so equal ranks mean both
  // tags have a value or neither does.
  if (const auto* n = t.namespaced()) return n->value ? 1 : 0;
  return t.reserved() ? 2 : 3;
}

std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) { return a.compare(b) <=> 0; }

}  // namespace

std::string_view namespace_word(TagNamespace ns) { return kNamespaceWords[static_cast<std::size_t>(ns)]; }

char separator_char(TagSeparator sep) { return sep == TagSeparator::Equals ? '=' : ':'; }

std::string_view prefix_text(ReservedPrefix prefix) { return kPrefixes[static_cast<std::size_t>(prefix)]; }

std::optional<ReservedPrefix> reserved_prefix_of(std::string_view text) {
  for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
    if (text.starts_with(kPrefixes[i])) return static_cast<ReservedPrefix>(i);
  }
  return std::nullopt;
}

std::string TagError::text() const {
  if (kind == Kind::Empty) return "capability tag must be non-empty";
  return fmt::format("tag {} starts with reserved prefix {}; user code cannot emit reserved-prefix tags", tag,
                     prefix_text(prefix));
}

json::DecodeError tag_error_message(const TagError& error) { return json::DecodeError{error.text(), std::nullopt}; }

Result<Tag, TagError> Tag::parse(std::string_view text) {
  if (text.empty()) return TagError{};
  // Prefixes take precedence over namespaces: "dataforts:x" is reserved, while "dataforts.x" is
  // namespaced.
  if (const auto prefix = reserved_prefix_of(text)) {
    return Tag(ReservedTag{*prefix, std::string(text.substr(prefix_text(*prefix).size()))});
  }
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return Tag(OpaqueTag{std::string(text)});
  const std::string_view word = text.substr(0, dot);
  std::size_t ns = 0;
  while (ns < kNamespaceWords.size() && kNamespaceWords[ns] != word) ++ns;
  if (ns == kNamespaceWords.size()) return Tag(OpaqueTag{std::string(text)});

  const std::string_view rest = text.substr(dot + 1);
  const std::size_t equals = rest.find('=');
  const std::size_t colon = rest.find(':');
  // The separator that appears first splits key from value; the result is npos when neither
  // appears. For example, "hardware.gpu:a=b" gives key "gpu", Colon, and value "a=b".
  const std::size_t sep = std::min(equals, colon);
  NamespacedTag out{static_cast<TagNamespace>(ns), {}, std::nullopt};
  if (sep == std::string_view::npos) {
    out.key = std::string(rest);
  } else {
    out.key = std::string(rest.substr(0, sep));
    out.value = TagValue{sep == colon ? TagSeparator::Colon : TagSeparator::Equals, std::string(rest.substr(sep + 1))};
  }
  return Tag(std::move(out));
}

Result<Tag, TagError> Tag::parse_user(std::string_view text) {
  if (const auto prefix = reserved_prefix_of(text)) {
    // The refusal comes before parsing; an empty text falls through to `parse`, which refuses it
    // as `Empty`.
    return TagError{TagError::Kind::ReservedPrefix, *prefix, std::string(text)};
  }
  return parse(text);
}

void Tag::append_text(std::string& out) const {
  if (const auto* n = namespaced()) {
    out.append(namespace_word(n->ns));
    out.push_back('.');
    out.append(n->key);
    if (n->value) {
      out.push_back(separator_char(n->value->separator));
      out.append(n->value->text);
    }
  } else if (const auto* r = reserved()) {
    out.append(prefix_text(r->prefix));
    out.append(r->rest);
  } else {
    out.append(opaque()->text);
  }
}

std::string Tag::text() const {
  std::string out;
  append_text(out);
  return out;
}

std::strong_ordering operator<=>(const Tag& a, const Tag& b) {
  if (auto c = shape_rank(a) <=> shape_rank(b); c != 0) return c;
  if (const auto* na = a.namespaced()) {
    // Equal ranks guarantee that `b` has the same shape, so `nb` is non-null here.
    const auto* nb = b.namespaced();
    // Namespaces compare by enum number, not by word, so "hardware." tags sort before "dataforts."
    // tags.
    if (auto c = na->ns <=> nb->ns; c != 0) return c;
    if (auto c = bytes_cmp(na->key, nb->key); c != 0) return c;
    // Rank 0 on both sides means neither tag has a value, so a matching key ends the comparison.
    if (!na->value) return std::strong_ordering::equal;
    if (auto c = bytes_cmp(na->value->text, nb->value->text); c != 0) return c;
    return na->value->separator <=> nb->value->separator;
  }
  if (const auto* ra = a.reserved()) {
    const auto* rb = b.reserved();
    // Prefixes compare by their text rather than their enum number.
    if (auto c = bytes_cmp(prefix_text(ra->prefix), prefix_text(rb->prefix)); c != 0) return c;
    return bytes_cmp(ra->rest, rb->rest);
  }
  return bytes_cmp(a.opaque()->text, b.opaque()->text);
}

void collect_user_tag(TagSet& set, std::string_view text) {
  // Inserting a duplicate leaves the set unchanged.
  if (auto tag = Tag::parse_user(text)) set.insert(std::move(*tag));
}

}  // namespace qel::behavior
