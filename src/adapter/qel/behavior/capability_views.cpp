/*
 * Decodes a capability set's tags and metadata into typed hardware, model and tool views, and
 * writes a tool list back into a set as tags. Hardware tags are matched key by key. Model and tool
 * tags go through for_each_indexed, which splits "<prefix><index>.<field>" keys and fills one
 * record per index in an ordered map, giving the list in ascending index. Figures go through
 * parse_number, so malformed or oversized numbers read as 0. DecodedCapabilities caches each view
 * in its own optional, and the summary, fingerprint and tool rewrite are built from those cached
 * views.
 */
#include "src/adapter/qel/behavior/capability_views.hpp"

#include "wire/src/codec/fixed.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

namespace qel::behavior {
namespace {

// Indexed by GpuVendor's underlying value, so the order must match the enum's numbering.
constexpr std::array<std::string_view, 6> kVendorNames = {"unknown", "nvidia", "amd", "intel", "apple", "qualcomm"};
// Indexed by Modality's underlying value, so modality_from_text can cast a matching position back
// to the enum.
constexpr std::array<std::string_view, 7> kModalityNames = {"text", "image", "audio", "video",
                                                           "code", "embedding", "tool_use"};

// An optional "+", then one or more ASCII digits, within the width of T.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  // Only one leading '+' is dropped: "+" alone becomes empty and fails the next check, and "-5"
  // fails on '-' in the loop.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // This refuses before multiplying, because v*10+digit fits T only while v <= (max-digit)/10.
    // For uint16_t (max 65535), v=6553 with digit 5 gives 65530/10=6553 and is accepted as 65535,
    // while digit 6 gives 6552, so 65536 is refused.
    if (v > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return static_cast<T>(v);
}

// A tag without a value reads as the empty value.
std::string_view value_of(const NamespacedTag& t) { return t.value ? std::string_view(t.value->text) : ""; }

// A missing value, non-digits and a figure too wide for T all read as 0, the same as an explicit
// 0.
template <typename T>
T number_or_zero(const NamespacedTag& t) {
  if (!t.value) return 0;
  return parse_number<T>(t.value->text).value_or(0);
}

// This always returns at least one piece: "" gives [""], "a,,b" gives ["a","","b"], and a trailing
// comma adds an empty last piece. Nothing is trimmed, and the pieces point into text.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Calls f(index, field, tag) for every software tag whose key is "<prefix><index>.<field>".
template <typename F>
void for_each_indexed(const TagSet& tags, std::string_view prefix, F&& f) {
  for (const Tag& tag : tags) {
    const NamespacedTag* n = tag.namespaced();
    if (n == nullptr || n->ns != TagNamespace::Software || !n->key.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(n->key).substr(prefix.size());
    const std::size_t dot = rest.find('.');
    // For "model.12.id", rest is "12.id", dot is 2, the index is 12 and the field is "id". Keys
    // with no dot or an empty index ("model..id") are skipped here, and a non-numeric or over-u32
    // index is skipped next. The field keeps any further dots.
    if (dot == std::string_view::npos || dot == 0) continue;
    const auto index = parse_number<uint32_t>(rest.substr(0, dot));
    if (!index) continue;
    f(*index, rest.substr(dot + 1), *n);
  }
}

// Later tags overwrite earlier ones, so in a sorted set the last tag for a key decides.
HardwareView decode_hardware(const TagSet& tags) {
  HardwareView hw;
  for (const Tag& tag : tags) {
    const NamespacedTag* n = tag.namespaced();
    if (n == nullptr || n->ns != TagNamespace::Hardware) continue;
    const std::string_view key = n->key;
    if (key == "gpu") {
      // A bare "gpu" tag only marks the GPU present. Emplacing only when absent keeps fields
      // already set by "gpu." tags.
      if (!hw.gpu) hw.gpu.emplace();
    } else if (key == "cpu_cores") {
      hw.cpu_cores = number_or_zero<uint16_t>(*n);
    } else if (key == "cpu_threads") {
      hw.cpu_threads = number_or_zero<uint16_t>(*n);
    } else if (key == "memory_gb") {
      hw.memory_gb = number_or_zero<uint32_t>(*n);
    } else if (key == "storage_gb") {
      hw.storage_gb = number_or_zero<uint64_t>(*n);
    } else if (key == "network_gbps") {
      hw.network_gbps = number_or_zero<uint32_t>(*n);
    } else if (key.starts_with("gpu.")) {
      // Any "gpu." key, even an unknown field, makes the GPU present.
      if (!hw.gpu) hw.gpu.emplace();
      GpuInfo& gpu = *hw.gpu;
      const std::string_view field = key.substr(4);
      if (field == "model") {
        gpu.model = std::string(value_of(*n));
      } else if (field == "vendor") {
        gpu.vendor = gpu_vendor_from_text(value_of(*n));
      } else if (field == "vram_gb") {
        gpu.vram_gb = number_or_zero<uint32_t>(*n);
      } else if (field == "tensor_cores") {
        gpu.tensor_cores = number_or_zero<uint16_t>(*n);
      } else if (field == "compute_units") {
        gpu.compute_units = number_or_zero<uint16_t>(*n);
      } else if (field == "fp16_tflops_x10") {
        gpu.fp16_tflops_x10 = number_or_zero<uint32_t>(*n);
      }
    }
  }
  return hw;
}

// An index gets a default ModelDescriptor on its first tag, so an index with only unknown fields
// still yields a model with an empty id. The map orders by numeric index, so "model.10" follows
// "model.2", and gaps close up.
std::vector<ModelDescriptor> decode_models(const TagSet& tags) {
  std::map<uint32_t, ModelDescriptor> models;
  for_each_indexed(tags, "model.", [&](uint32_t index, std::string_view field, const NamespacedTag& n) {
    ModelDescriptor& m = models[index];
    const std::string_view value = value_of(n);
    if (field == "id") {
      m.id = std::string(value);
    } else if (field == "family") {
      m.family = std::string(value);
    } else if (field == "modalities") {
      // Clearing first makes a later modalities tag replace rather than append. An empty value
      // still yields one piece, which reads as Text.
      m.modalities.clear();
      for (const std::string_view piece : split_commas(value)) m.modalities.push_back(modality_from_text(piece));
    } else if (field == "quantization") {
      m.quantization = std::string(value);
    } else if (field == "parameters_b_x10") {
      m.parameters_b_x10 = number_or_zero<uint32_t>(n);
    } else if (field == "context_length") {
      m.context_length = number_or_zero<uint32_t>(n);
    } else if (field == "tokens_per_sec") {
      m.tokens_per_sec = number_or_zero<uint32_t>(n);
    } else if (field == "loaded") {
      // Only the exact text "true" is true. "True", "1" or no value give false.
      m.loaded = value == "true";
    }
  });
  std::vector<ModelDescriptor> out;
  out.reserve(models.size());
  for (auto& [index, m] : models) out.push_back(std::move(m));
  return out;
}

std::vector<ToolDescriptor> decode_tools(const CapabilitySet& set) {
  // version and stateless are optionals so the defaults below apply only when no tag set them; an
  // explicit empty version stays empty.
  struct Partial {
    ToolDescriptor tool;
    std::optional<std::string> version;
    std::optional<bool> stateless;
  };
  std::map<uint32_t, Partial> tools;
  for_each_indexed(set.tags, "tool.", [&](uint32_t index, std::string_view field, const NamespacedTag& n) {
    Partial& p = tools[index];
    const std::string_view value = value_of(n);
    if (field == "tool_id") {
      p.tool.tool_id = std::string(value);
    } else if (field == "name") {
      p.tool.name = std::string(value);
    } else if (field == "version") {
      p.version = std::string(value);
    } else if (field == "requires") {
      // An empty requires value leaves any requirements from an earlier tag of the same index in
      // place.
      if (value.empty()) return;
      p.tool.requirements.clear();
      for (const std::string_view piece : split_commas(value)) p.tool.requirements.emplace_back(piece);
    } else if (field == "estimated_time_ms") {
      p.tool.estimated_time_ms = number_or_zero<uint32_t>(n);
    } else if (field == "stateless") {
      p.stateless = value == "true";
    }
  });
  std::vector<ToolDescriptor> out;
  out.reserve(tools.size());
  for (auto& [index, p] : tools) {
    ToolDescriptor t = std::move(p.tool);
    t.version = p.version.value_or("1.0.0");
    t.stateless = p.stateless.value_or(true);
    // Schemas are keyed by tool id, not index, so they follow a tool across renumbering.
    if (auto it = set.metadata.find(fmt::format("tool::{}::input_schema", t.tool_id)); it != set.metadata.end()) {
      t.input_schema = it->second;
    }
    if (auto it = set.metadata.find(fmt::format("tool::{}::output_schema", t.tool_id)); it != set.metadata.end()) {
      t.output_schema = it->second;
    }
    out.push_back(std::move(t));
  }
  return out;
}

Tag software_tag(std::string key, std::string value) {
  return NamespacedTag{TagNamespace::Software, std::move(key), TagValue{TagSeparator::Equals, std::move(value)}};
}

}  // namespace

// The enum value indexes the table directly, so it must be one of the six enumerators.
std::string_view gpu_vendor_name(GpuVendor vendor) { return kVendorNames[static_cast<std::size_t>(vendor)]; }

GpuVendor gpu_vendor_from_text(std::string_view text) {
  // The loop starts at 1 because index 0 is also the fallback.
  for (std::size_t i = 1; i < kVendorNames.size(); ++i) {
    if (kVendorNames[i] == text) return static_cast<GpuVendor>(i);
  }
  return GpuVendor::Unknown;
}

Modality modality_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kModalityNames.size(); ++i) {
    if (kModalityNames[i] == text) return static_cast<Modality>(i);
  }
  return Modality::Text;
}

// Each view is decoded on its first call and cached. Later calls return the same object and do not
// re-read the set.
const HardwareView& DecodedCapabilities::hardware() & {
  if (!hardware_) hardware_ = decode_hardware(set_.tags);
  return *hardware_;
}

const std::vector<ModelDescriptor>& DecodedCapabilities::models() & {
  if (!models_) models_ = decode_models(set_.tags);
  return *models_;
}

const std::vector<ToolDescriptor>& DecodedCapabilities::tools() & {
  if (!tools_) tools_ = decode_tools(set_);
  return *tools_;
}

// Inside an rvalue-qualified member, *this is an lvalue, so this call reaches the & overload and
// fills the cache. The cached value is then moved out.
HardwareView DecodedCapabilities::hardware() && {
  hardware();
  return std::move(*hardware_);
}

std::vector<ModelDescriptor> DecodedCapabilities::models() && {
  models();
  return std::move(*models_);
}

std::vector<ToolDescriptor> DecodedCapabilities::tools() && {
  tools();
  return std::move(*tools_);
}

HardwareView hardware_view_of(const TagSet& tags) { return decode_hardware(tags); }

std::vector<ModelDescriptor> models_of(const TagSet& tags) { return decode_models(tags); }

std::optional<uint32_t> read_u32_figure(std::string_view text) { return parse_number<uint32_t>(text); }

// This checks only the shape of the key: the index is whatever lies before the first dot. For
// "model.0.x.id" the rest after that dot is "x.id", so the result is false.
bool is_indexed_field_key(std::string_view key, std::string_view prefix, std::string_view field) {
  if (!key.starts_with(prefix)) return false;
  const std::string_view rest = key.substr(prefix.size());
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && rest.substr(dot + 1) == field;
}

// Counts the bounds the size exceeds. 5 passes 1 and 4 but not 8, giving 2. 16 stops at 16, giving
// 3. Anything over 128 passes all seven, giving 7.
uint8_t memory_bucket(uint32_t memory_gb) {
  static constexpr std::array<uint32_t, 7> kUpper = {1, 4, 8, 16, 32, 64, 128};
  uint8_t bucket = 0;
  while (bucket < kUpper.size() && memory_gb > kUpper[bucket]) ++bucket;
  return bucket;
}

uint64_t packed_capability_summary(const CapabilitySet& set) {
  DecodedCapabilities decoded(set);
  // This reference stays valid while models() fills its own separate slot.
  const HardwareView& hw = decoded.hardware();
  const uint64_t models = decoded.models().size() & 0xFF;
  // For example, 3 models, 16 GB and a GPU give 3<<32 | 3<<40 | 1<<56 = 0x0100030300000000. A
  // 256th model wraps the count to 0.
  return (models << 32) | (uint64_t{memory_bucket(hw.memory_gb)} << 40) | (uint64_t{hw.gpu ? 1u : 0u} << 56);
}

std::array<uint8_t, 8> capability_summary_bytes(uint64_t summary) {
  std::array<uint8_t, 8> out{};
  // For 0x0100030300000000 the bytes are 01 03 03 00, followed by the four low bytes, all zero.
  out[0] = static_cast<uint8_t>(summary >> 56);
  out[1] = static_cast<uint8_t>(summary >> 32);
  out[2] = static_cast<uint8_t>(summary >> 40);
  out[3] = static_cast<uint8_t>(summary >> 48);
  wire::store_le(out.data() + 4, static_cast<uint32_t>(summary));
  return out;
}

uint64_t capability_fingerprint(const CapabilitySet& set) {
  DecodedCapabilities decoded(set);
  const HardwareView& hw = decoded.hardware();
  // Only counts and memory_gb enter the hash, so sets with equal counts that differ only in texts
  // or other figures hash alike.
  const std::array<uint64_t, 6> words = {
      hw.memory_gb, hw.gpu ? 1u : 0u, 0, decoded.tools().size(), decoded.models().size(), set.tags.size(),
  };
  uint64_t h = 0xcbf29ce484222325ull;
  // The mixing step is one xor-then-multiply per 64-bit word, not per byte, so the order of the
  // words matters.
  for (const uint64_t w : words) h = (h ^ w) * 0x100000001b3ull;
  return h;
}

void flatten_tool_metadata(CapabilitySet& set, std::vector<ToolDescriptor> tools) {
  // All tool tags are removed first, so only the tags written below remain. This also drops gaps
  // and duplicate indices.
  std::erase_if(set.tags, [](const Tag& tag) {
    const NamespacedTag* n = tag.namespaced();
    return n != nullptr && n->ns == TagNamespace::Software && n->key.starts_with("tool.");
  });

  // These are views into the tool_ids of the by-value tools parameter, which lives through every
  // use here.
  std::set<std::string_view> ids;
  for (const ToolDescriptor& t : tools) ids.insert(t.tool_id);
  std::erase_if(set.metadata, [&](const auto& entry) {
    std::string_view key = entry.first;
    if (!key.starts_with("tool::")) return false;
    // For "tool::abc::input_schema", dropping "tool::" leaves "abc::input_schema", and the id is
    // "abc". A listed tool without schemas keeps any stored ones.
    key.remove_prefix(6);
    return !ids.contains(key.substr(0, key.find("::")));
  });

  // Tools are renumbered by list position. Empty texts and a zero time are not written, while
  // stateless always is.
  for (std::size_t m = 0; m < tools.size(); ++m) {
    const ToolDescriptor& t = tools[m];
    const std::string prefix = fmt::format("tool.{}", m);
    if (!t.tool_id.empty()) set.tags.insert(software_tag(prefix + ".tool_id", t.tool_id));
    if (!t.name.empty()) set.tags.insert(software_tag(prefix + ".name", t.name));
    if (!t.version.empty()) set.tags.insert(software_tag(prefix + ".version", t.version));
    if (!t.requirements.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < t.requirements.size(); ++i) {
        if (i) joined.push_back(',');
        joined += t.requirements[i];
      }
      set.tags.insert(software_tag(prefix + ".requires", std::move(joined)));
    }
    if (t.estimated_time_ms != 0) {
      set.tags.insert(software_tag(prefix + ".estimated_time_ms", std::to_string(t.estimated_time_ms)));
    }
    set.tags.insert(software_tag(prefix + ".stateless", t.stateless ? "true" : "false"));
  }
  // insert_or_assign overwrites stored schemas, so with two tools sharing an id, the later one in
  // the list wins.
  for (ToolDescriptor& t : tools) {
    if (t.input_schema) set.metadata.insert_or_assign(fmt::format("tool::{}::input_schema", t.tool_id), *t.input_schema);
    if (t.output_schema) {
      set.metadata.insert_or_assign(fmt::format("tool::{}::output_schema", t.tool_id), *t.output_schema);
    }
  }
}

CapabilitySet tool_descriptors_for_announce(CapabilitySet set, std::vector<ToolDescriptor> extra) {
  // The decoder is a temporary, so tools() returns an owned vector before flatten_tool_metadata
  // changes the set the decoder borrowed.
  std::vector<ToolDescriptor> tools = DecodedCapabilities(set).tools();
  tools.insert(tools.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  flatten_tool_metadata(set, std::move(tools));
  return set;
}

}  // namespace qel::behavior
