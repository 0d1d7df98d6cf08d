#pragma once
// Typed views of a capability set: the hardware, the AI models and the tools a node offers, read
// from its tags (and, for tool schemas, its metadata); the tool list written back into a set; and
// the two numbers a node publishes about its own set, the fingerprint and the packed summary.
//
// Tags that the views read (namespace, key, value):
//   hardware.cpu_cores / cpu_threads / memory_gb / storage_gb / network_gbps = number
//   hardware.gpu (any value or none), hardware.gpu.model / vendor / vram_gb / tensor_cores /
//     compute_units / fp16_tflops_x10
//   software.model.<index>.<field>, software.tool.<index>.<field> (index a decimal u32)
//   metadata "tool::<tool_id>::input_schema" and "tool::<tool_id>::output_schema"
//
// Every view walks the set's tags in tag order, so where several tags set one field the tag that
// sorts last wins (of "memory_gb=32" and "memory_gb=8" the "8"): two nodes never read one set two
// ways. A number is an optional "+" and decimal digits that fit the field; anything else reads as 0.
//
// A `DecodedCapabilities` borrows its set (which must outlive it) and decodes each view once, on
// first use. Not thread-safe per object; every free function is pure and thread-safe.

#include "src/adapter/qel/behavior/tag_codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::behavior {

enum class GpuVendor : uint8_t { Unknown = 0, Nvidia = 1, Amd = 2, Intel = 3, Apple = 4, Qualcomm = 5 };

// "unknown", "nvidia", "amd", "intel", "apple", "qualcomm".
std::string_view gpu_vendor_name(GpuVendor vendor);
// Exact, case-sensitive; any other text is Unknown.
GpuVendor gpu_vendor_from_text(std::string_view text);

enum class Modality : uint8_t { Text = 0, Image = 1, Audio = 2, Video = 3, Code = 4, Embedding = 5, ToolUse = 6 };

// Exact comparison with "text", "image", "audio", "video", "code", "embedding", "tool_use"; any
// other piece (an empty one, one with blanks) is Text.
Modality modality_from_text(std::string_view text);

struct GpuInfo {
  std::string model;
  GpuVendor vendor = GpuVendor::Unknown;
  uint32_t vram_gb = 0;
  uint16_t tensor_cores = 0;
  uint16_t compute_units = 0;
  uint32_t fp16_tflops_x10 = 0;  // tenths of a teraflop
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct HardwareView {
  uint16_t cpu_cores = 0;
  uint16_t cpu_threads = 0;
  uint32_t memory_gb = 0;
  uint64_t storage_gb = 0;
  uint32_t network_gbps = 0;
  std::optional<GpuInfo> gpu;

  uint32_t gpu_count() const { return gpu ? 1 : 0; }
  uint32_t total_gpu_memory_gb() const { return gpu ? gpu->vram_gb : 0; }
  friend bool operator==(const HardwareView&, const HardwareView&) = default;
};

struct ModelDescriptor {
  std::string id;
  std::string family;
  std::vector<Modality> modalities;
  std::optional<std::string> quantization;
  uint32_t parameters_b_x10 = 0;  // tenths of a billion parameters
  uint32_t context_length = 0;
  uint32_t tokens_per_sec = 0;
  bool loaded = false;
  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};

struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string version = "1.0.0";
  std::vector<std::string> requirements;  // the "requires" field
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  uint32_t estimated_time_ms = 0;
  bool stateless = true;
  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

class DecodedCapabilities {
 public:
  explicit DecodedCapabilities(const CapabilitySet& set) : set_(set) {}

  // The set's tags in tag order (the set keeps them sorted).
  const TagSet& parsed_tags() const { return set_.tags; }
  const HardwareView& hardware() &;
  // In ascending model index.
  const std::vector<ModelDescriptor>& models() &;
  // In ascending tool index, defaults applied, schemas looked up by tool id.
  const std::vector<ToolDescriptor>& tools() &;

  // On a temporary decoder the views come by value, so no reference outlives it.
  HardwareView hardware() &&;
  std::vector<ModelDescriptor> models() &&;
  std::vector<ToolDescriptor> tools() &&;

 private:
  const CapabilitySet& set_;
  std::optional<HardwareView> hardware_;
  std::optional<std::vector<ModelDescriptor>> models_;
  std::optional<std::vector<ToolDescriptor>> tools_;
};

// The hardware view and the model list of a bare tag set (no metadata), as the decoder reads them.
HardwareView hardware_view_of(const TagSet& tags);
std::vector<ModelDescriptor> models_of(const TagSet& tags);

// A figure as the views read one: an optional "+" and decimal digits that fit 32 bits.
std::optional<uint32_t> read_u32_figure(std::string_view text);

// Whether `key` is `prefix`, then an index without "." (possibly empty), ".", and exactly `field`
// ("model.0.id" for "model." and "id"; not "model.0.x.id").
bool is_indexed_field_key(std::string_view key, std::string_view prefix, std::string_view field);

// The memory bucket of a size in GB: 0 for 0-1, 1 for 2-4, 2 for 5-8, ... 6 for 65-128, 7 above.
uint8_t memory_bucket(uint32_t memory_gb);

// Bits 32-39: model count modulo 256; bits 40-47: memory bucket; bits 56-63: 1 with a GPU; the
// rest 0.
uint64_t packed_capability_summary(const CapabilitySet& set);

// The summary as the 8 bytes that route records carry: byte 0 bits 56-63 (the GPU flag), byte 1
// bits 32-39 (the model count), byte 2 bits 40-47 (the memory bucket), byte 3 bits 48-55, bytes
// 4-7 bits 0-31 little-endian.
std::array<uint8_t, 8> capability_summary_bytes(uint64_t summary);

// FNV-1a over six 64-bit words: memory_gb, GPU flag, 0, tool count, model count, tag count. Texts
// that leave these unchanged leave it unchanged.
uint64_t capability_fingerprint(const CapabilitySet& set);

// Rewrites the set's tool tags and tool metadata from `tools`: every software.tool.* tag goes,
// every "tool::<id>::..." entry whose id is not in the list goes, and each tool is written at its
// position in the list (renumbered from 0) with its schemas.
void flatten_tool_metadata(CapabilitySet& set, std::vector<ToolDescriptor> tools);

// The set with its tools rewritten: the tools decoded from it, then `extra` in order.
CapabilitySet tool_descriptors_for_announce(CapabilitySet set, std::vector<ToolDescriptor> extra);

}  // namespace qel::behavior
