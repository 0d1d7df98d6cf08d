/*
 * Decides whether a peer's tag set meets a channel's capability filter, checking each requirement
 * in turn and returning false at the first that fails. Tag presence is judged by `meets`, software
 * ids by `offers_id`, and hardware minimums by `hardware_figure`. Model-based requirements share
 * one lazily computed model list, so `models_of` runs at most once per call and only when a
 * context or modality requirement is set.
 */
#include "src/adapter/qel/behavior/capability_filter.hpp"

#include "src/adapter/qel/behavior/capability_views.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace qel::behavior {
namespace {

// Number of modality codes; a code at or above it fails the filter before it is cast to
// `Modality`.
constexpr uint8_t kModalityCount = 7;
// Number of GPU vendor codes; a code at or above it fails before the cast to `GpuVendor`.
constexpr uint8_t kVendorCount = 6;

bool same_value(const std::optional<TagValue>& a, const std::optional<TagValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent values are equal, and present values compare by text only, so "=1" and ":1" match.
  return !a || a->text == b->text;
}

// `have` meets `want`: same shape and fields, the separator of a value aside.
bool meets(const Tag& have, const Tag& want) {
  // The wanted tag's shape picks the comparison, and a `have` tag of another shape never matches.
  if (const auto* w = want.namespaced()) {
    const auto* h = have.namespaced();
    return h && h->ns == w->ns && h->key == w->key && same_value(h->value, w->value);
  }
  if (const auto* w = want.reserved()) {
    const auto* h = have.reserved();
    return h && h->prefix == w->prefix && h->rest == w->rest;
  }
  const auto* h = have.opaque();
  // When `want` is neither namespaced nor reserved it is taken to be opaque, and `have` must be
  // opaque with identical text.
  return h && h->text == want.opaque()->text;
}

bool offers_id(const TagSet& tags, std::string_view prefix, std::string_view field, std::string_view id) {
  return std::any_of(tags.begin(), tags.end(), [&](const Tag& t) {
    const NamespacedTag* n = t.namespaced();
    return n && n->ns == TagNamespace::Software && n->value && n->value->text == id &&
           is_indexed_field_key(n->key, prefix, field);
  });
}

bool offers_any(const TagSet& tags, const std::vector<std::string>& ids, std::string_view prefix,
                std::string_view field) {
  // An empty id list places no requirement, so it passes whatever the tags.
  return ids.empty() ||
         std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return offers_id(tags, prefix, field, id); });
}

// The hardware figure under `key`, the last tag in tag order counting; 0 when absent or unreadable.
uint32_t hardware_figure(const TagSet& tags, std::string_view key) {
  uint32_t figure = 0;
  for (const Tag& t : tags) {
    const NamespacedTag* n = t.namespaced();
    if (n == nullptr || n->ns != TagNamespace::Hardware || n->key != key) continue;
    // A later tag overwrites the figure, so the last one in set order counts. An unreadable or
    // missing value resets it to 0 rather than keeping the earlier figure.
    figure = n->value ? read_u32_figure(n->value->text).value_or(0) : 0;
  }
  return figure;
}

bool at_least(const TagSet& tags, std::string_view key, const std::optional<uint32_t>& minimum) {
  // An unset minimum passes. A minimum of 0 also always passes, because the figure is never below
  // 0.
  return !minimum || hardware_figure(tags, key) >= *minimum;
}

bool holds_gpu_vendor(const TagSet& tags, uint8_t code) {
  if (code >= kVendorCount) return false;
  // The wanted tag is built with the Equals separator, and `contains` looks for that exact tag, so
  // this check does not accept the ":" form.
  const Tag want = NamespacedTag{TagNamespace::Hardware, "gpu.vendor",
                                 TagValue{TagSeparator::Equals, std::string(gpu_vendor_name(static_cast<GpuVendor>(code)))}};
  return tags.contains(want);
}

}  // namespace

bool capability_filter_matches(const channel::CapabilityFilter& filter, const TagSet& tags) {
  for (const std::string& text : filter.require_tags) {
    auto want = Tag::parse(text);
    if (!want) return false;
    if (std::none_of(tags.begin(), tags.end(), [&](const Tag& have) { return meets(have, *want); })) return false;
  }
  if (!offers_any(tags, filter.any_model, "model.", "id")) return false;
  if (!offers_any(tags, filter.any_tool, "tool.", "tool_id")) return false;
  if (!at_least(tags, "memory_gb", filter.min_memory_gb)) return false;
  // The wanted tag has no value, so "hardware.gpu=1" does not satisfy this check.
  if (filter.require_gpu && !tags.contains(Tag(NamespacedTag{TagNamespace::Hardware, "gpu", std::nullopt}))) return false;
  if (filter.gpu_vendor && !holds_gpu_vendor(tags, *filter.gpu_vendor)) return false;
  // The hardware view reads GPU memory from this same tag, so it has no other figure to offer.
  if (!at_least(tags, "gpu.vram_gb", filter.min_vram_gb)) return false;

  std::optional<std::vector<ModelDescriptor>> models;
  // Models are computed on first use, so filters with no model requirement never decode them.
  const auto model_list = [&]() -> const std::vector<ModelDescriptor>& {
    if (!models) models = models_of(tags);
    return *models;
  };
  if (filter.min_context_length) {
    const uint32_t minimum = *filter.min_context_length;
    const auto& list = model_list();
    // A tag set with no models fails a context-length minimum, because `none_of` is true on an
    // empty list.
    if (std::none_of(list.begin(), list.end(), [&](const ModelDescriptor& m) { return m.context_length >= minimum; }))
      return false;
  }
  if (!filter.require_modalities.empty()) {
    const auto& list = model_list();
    // An empty model list fails here explicitly, even before any modality code is checked.
    if (list.empty()) return false;
    for (const uint8_t code : filter.require_modalities) {
      if (code >= kModalityCount) return false;
      const auto wanted = static_cast<Modality>(code);
      const bool offered = std::any_of(list.begin(), list.end(), [&](const ModelDescriptor& m) {
        return std::find(m.modalities.begin(), m.modalities.end(), wanted) != m.modalities.end();
      });
      if (!offered) return false;
    }
  }
  return true;
}

}  // namespace qel::behavior
