#include "src/adapter/qel/behavior/capability_filter.hpp"

#include <algorithm>

namespace qel::behavior {
namespace {

bool same_value(const std::optional<TagValue>& a, const std::optional<TagValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->text == b->text;
}

// `have` meets `want`: same shape and fields, the separator of a value aside.
bool meets(const Tag& have, const Tag& want) {
  if (const auto* w = want.namespaced()) {
    const auto* h = have.namespaced();
    return h && h->ns == w->ns && h->key == w->key && same_value(h->value, w->value);
  }
  if (const auto* w = want.reserved()) {
    const auto* h = have.reserved();
    return h && h->prefix == w->prefix && h->rest == w->rest;
  }
  const auto* h = have.opaque();
  return h && h->text == want.opaque()->text;
}

}  // namespace

bool capability_filter_matches(const channel::CapabilityFilter& filter, const TagSet& tags) {
  for (const std::string& text : filter.require_tags) {
    auto want = Tag::parse(text);
    if (!want) return false;
    if (std::none_of(tags.begin(), tags.end(), [&](const Tag& have) { return meets(have, *want); })) return false;
  }
  return true;
}

}  // namespace qel::behavior
