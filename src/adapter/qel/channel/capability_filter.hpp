#pragma once
// A requirement on a subscriber's capability tags that a channel's configuration may carry. It is
// a plain record here; the capability layer evaluates it against a peer's tag set
// (`behavior::capability_filter_matches`). An empty filter matches every tag set.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::channel {

struct CapabilityFilter {
  // Tag texts that must all be present.
  std::vector<std::string> require_tags;
  // When not empty: at least one of these model ids / tool ids is offered.
  std::vector<std::string> any_model;
  std::vector<std::string> any_tool;
  // Modality codes (text 0, image 1, audio 2, video 3, code 4, embedding 5, tool_use 6), each
  // offered by at least one model.
  std::vector<uint8_t> require_modalities;
  std::optional<uint32_t> min_memory_gb;
  std::optional<uint32_t> min_vram_gb;
  std::optional<uint32_t> min_context_length;
  bool require_gpu = false;
  // A GPU vendor code (unknown 0, nvidia 1, amd 2, intel 3, apple 4, qualcomm 5).
  std::optional<uint8_t> gpu_vendor;

  friend bool operator==(const CapabilityFilter&, const CapabilityFilter&) = default;
};

}  // namespace qel::channel
