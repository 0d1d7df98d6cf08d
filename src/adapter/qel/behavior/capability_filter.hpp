#pragma once
// Evaluating a channel's capability filter against a peer's capability tags. The requirements are
// checked in order and the first that fails gives false:
//
//   1. every required text, parsed as a tag (`Tag::parse`; the empty text fails), is present: a tag
//      of the same shape with equal fields, where a namespaced tag with a value matches whatever
//      its separator ("hardware.gpu=1" is met by "hardware.gpu:1") and one without a value only a
//      tag without a value;
//   2, 3. one of `any_model` / `any_tool` is offered: a software tag "model.<i>.id" /
//      "tool.<i>.tool_id" (i without ".") whose value (either separator) is the id;
//   4. memory: the hardware "memory_gb" figure is at least the minimum;
//   5. the exact tag "hardware.gpu" (without a value);
//   6. the exact tag "hardware.gpu.vendor=<name>";
//   7. GPU memory: the "gpu.vram_gb" figure is at least the minimum;
//   8. some model's context length is at least the minimum;
//   9. each required modality is offered by some model (no model at all fails).
//
// Figures are read the way the decoded views read them: of several tags for one figure the one
// that sorts last counts, and a missing or unreadable value reads as 0 (so a minimum of 0 always
// passes). Two nodes therefore never judge one tag set apart. Pure; thread-safe.

#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/channel/capability_filter.hpp"

namespace qel::behavior {

bool capability_filter_matches(const channel::CapabilityFilter& filter, const TagSet& tags);

}  // namespace qel::behavior
