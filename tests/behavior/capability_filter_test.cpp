// A channel's capability filter against a tag set: required tags by shape and fields (the
// separator of a value aside), models and tools, memory and GPU memory figures, the GPU and vendor
// tags, context length and modalities.
#include "src/adapter/qel/behavior/capability_filter.hpp"

#include "tests/behavior/tag_sets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using qel::test::tags_of;

// '=' and ':' count as the same separator for required tags. A bare name does not match the same
// name with a value, and a name with a value does not match the bare name. Every required tag must
// be present, and extra tags do no harm.
TEST(CapabilityFilterMatches, RequiredTags) {
  struct Case {
    std::vector<std::string> required;
    std::vector<std::string> tags;
    bool matches;
  };
  const Case cases[] = {
      {{}, {}, true},  // an empty filter matches an empty set
      {{""}, {"hardware.gpu", "x"}, false},  // the empty text never matches
      {{"hardware.gpu=1"}, {"hardware.gpu:1"}, true},
      {{"hardware.gpu=1"}, {"hardware.gpu=2"}, false},
      {{"hardware.gpu"}, {"hardware.gpu=1"}, false},
      {{"hardware.gpu=1"}, {"hardware.gpu"}, false},
      {{"hardware.gpu"}, {"software.gpu"}, false},
      {{"heat:hot"}, {"heat:hot"}, true},
      {{"heat:hot"}, {"heat:cold", "scope:hot"}, false},
      {{"edge"}, {"edge", "hardware.gpu"}, true},
      {{"edge", "hardware.gpu"}, {"edge"}, false},
      {{"edge", "hardware.gpu"}, {"hardware.gpu", "edge", "x"}, true},
  };
  for (const auto& c : cases) {
    // The braced list fills the filter's first member, the required tags, as the designated form
    // in EveryRequirementMustHold shows.
    channel::CapabilityFilter f{c.required};
    EXPECT_EQ(capability_filter_matches(f, tags_of(c.tags)), c.matches)
        << "required " << ::testing::PrintToString(c.required) << " in " << ::testing::PrintToString(c.tags);
  }
}


using channel::CapabilityFilter;

struct FilterCase {
  const char* name;
  CapabilityFilter filter;
  std::vector<std::string> tags;
  bool matches;
};

void check(const std::vector<FilterCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(capability_filter_matches(c.filter, tags_of(c.tags)), c.matches)
        << c.name << " over " << ::testing::PrintToString(c.tags);
  }
}

// Each builder sets one requirement by designated initialiser and leaves the others at their
// defaults.
CapabilityFilter models(std::vector<std::string> ids) { return CapabilityFilter{.any_model = std::move(ids)}; }
CapabilityFilter tools(std::vector<std::string> ids) { return CapabilityFilter{.any_tool = std::move(ids)}; }
CapabilityFilter memory(uint32_t gb) { return CapabilityFilter{.min_memory_gb = gb}; }
CapabilityFilter vram(uint32_t gb) { return CapabilityFilter{.min_vram_gb = gb}; }

// A model tag has the form software.model.<index>.id, where the index may be empty but contains no
// dot. The separator can be '=' or ':', and the value must match byte for byte. Tool ids come from
// software.tool.<index>.tool_id.
TEST(CapabilityFilterMatches, ModelsAndTools) {
  check({
      {"a model by its id", models({"llama"}), {"software.model.0.id=llama"}, true},
      {"either separator, an empty index", models({"llama"}), {"software.model..id:llama"}, true},
      {"a dotted index", models({"llama"}), {"software.model.0.x.id=llama"}, false},
      {"another namespace", models({"llama"}), {"hardware.model.0.id=llama"}, false},
      {"another field", models({"llama"}), {"software.model.0.name=llama"}, false},
      {"the value byte for byte", models({"llama"}), {"software.model.0.id=Llama"}, false},
      {"one of several", models({"mistral", "llama"}), {"software.model.4.id=llama"}, true},
      {"a tool", tools({"grep"}), {"software.tool.1.tool_id=grep"}, true},
      {"a tool id is not a model id", models({"grep"}), {"software.tool.1.tool_id=grep"}, false},
      {"no tool", tools({"grep"}), {"software.tool.1.name=grep"}, false},
  });
}

// Values are read as unsigned 32-bit numbers: "+32" is accepted, while "-1" and 4294967296 fail. A
// memory minimum of 0 passes with no tag and with an unreadable value. A vram minimum of 1 with no
// vram tag fails.
TEST(CapabilityFilterMatches, MemoryAndGpuMemory) {
  check({
      {"8 below 16", memory(16), {"hardware.memory_gb=8"}, false},
      {"+32", memory(16), {"hardware.memory_gb=+32"}, true},
      {"16 at 16", memory(16), {"hardware.memory_gb:16"}, true},
      {"-1", memory(16), {"hardware.memory_gb=-1"}, false},
      {"overflow", memory(16), {"hardware.memory_gb=4294967296"}, false},
      {"no memory tag", memory(16), {"edge"}, false},
      {"minimum 0 without a tag", memory(0), {}, true},
      {"minimum 0 with an unreadable value", memory(0), {"hardware.memory_gb=lots"}, true},
      {"vram 16 below 24", vram(24), {"hardware.gpu", "hardware.gpu.vram_gb=16"}, false},
      {"vram 24 at 24", vram(24), {"hardware.gpu.vram_gb=24"}, true},
      {"no vram tag", vram(1), {"hardware.gpu"}, false},
      {"vram minimum 0", vram(0), {}, true},
  });
}

// The choice between two figures follows text order, not numeric size. "=8" wins over "=32", so a
// minimum of 16 fails against the 8 even though 32 is present.
TEST(CapabilityFilterMatches, TwoFiguresForOneRequirementGiveOneVerdictOnEveryNode) {
  // Of two memory tags the one that sorts last counts, whatever order they were given in.
  for (const auto& tags : {std::vector<std::string>{"hardware.memory_gb=32", "hardware.memory_gb=8"},
                           std::vector<std::string>{"hardware.memory_gb=8", "hardware.memory_gb=32"}}) {
    EXPECT_FALSE(capability_filter_matches(memory(16), tags_of(tags))) << "\"8\" sorts after \"32\"";
    EXPECT_TRUE(capability_filter_matches(memory(8), tags_of(tags)));
  }
  for (const auto& tags : {std::vector<std::string>{"hardware.gpu.vram_gb=24", "hardware.gpu.vram_gb:12"},
                           std::vector<std::string>{"hardware.gpu.vram_gb:12", "hardware.gpu.vram_gb=24"}}) {
    EXPECT_TRUE(capability_filter_matches(vram(24), tags_of(tags))) << "\"24\" sorts after \"12\"";
    EXPECT_FALSE(capability_filter_matches(vram(25), tags_of(tags)));
  }
}

// The GPU requirement needs the bare hardware.gpu tag. Unlike required tags, vendor accepts only
// '=' as the separator. Per the case names, code 1 matches "nvidia" and 0 matches "unknown", while
// 9 matches nothing.
TEST(CapabilityFilterMatches, GpuAndVendor) {
  const CapabilityFilter gpu{.require_gpu = true};
  const CapabilityFilter nvidia{.gpu_vendor = uint8_t{1}};
  check({
      {"the GPU tag", gpu, {"hardware.gpu"}, true},
      {"a GPU tag with a value", gpu, {"hardware.gpu=true"}, false},
      {"no GPU", gpu, {"hardware.gpu.vram_gb=8"}, false},
      {"vendor with =", nvidia, {"hardware.gpu.vendor=nvidia"}, true},
      {"vendor with :", nvidia, {"hardware.gpu.vendor:nvidia"}, false},
      {"another vendor", nvidia, {"hardware.gpu.vendor=amd"}, false},
      {"an unknown vendor code", CapabilityFilter{.gpu_vendor = uint8_t{9}}, {"hardware.gpu.vendor=nvidia"}, false},
      {"vendor unknown", CapabilityFilter{.gpu_vendor = uint8_t{0}}, {"hardware.gpu.vendor=unknown"}, true},
  });
}

// The length test passes if at least one model meets the minimum, and a minimum of 0 still needs
// some model. Modalities may come from different models: 1 is found in model 0's "text,image" and
// 4 in model 1's "code". An unknown code fails.
TEST(CapabilityFilterMatches, ContextLengthAndModalities) {
  const std::vector<std::string> two_models = {
      "software.model.0.id=a", "software.model.0.context_length=4096", "software.model.0.modalities=text,image",
      "software.model.1.id=b", "software.model.1.context_length=8192", "software.model.1.modalities=code"};
  check({
      {"one model long enough", CapabilityFilter{.min_context_length = 8192}, two_models, true},
      {"none long enough", CapabilityFilter{.min_context_length = 8193}, two_models, false},
      {"no model", CapabilityFilter{.min_context_length = 0}, {"edge"}, false},
      {"image and code from two models", CapabilityFilter{.require_modalities = {1, 4}}, two_models, true},
      {"audio offered by none", CapabilityFilter{.require_modalities = {1, 2}}, two_models, false},
      {"no model at all", CapabilityFilter{.require_modalities = {0}}, {"hardware.gpu"}, false},
      {"an unknown code", CapabilityFilter{.require_modalities = {7}}, two_models, false},
  });
}

// Removing any one of the five tags in turn makes the match fail, so each requirement is checked
// independently.
TEST(CapabilityFilterMatches, EveryRequirementMustHold) {
  const CapabilityFilter all{.require_tags = {"edge"},
                             .any_model = {"a"},
                             .min_memory_gb = 16,
                             .require_gpu = true,
                             .gpu_vendor = uint8_t{2}};
  const std::vector<std::string> full = {"edge", "software.model.0.id=a", "hardware.memory_gb=16", "hardware.gpu",
                                         "hardware.gpu.vendor=amd"};
  EXPECT_TRUE(capability_filter_matches(all, tags_of(full)));
  for (size_t drop = 0; drop < full.size(); ++drop) {
    std::vector<std::string> partial = full;
    partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(drop));
    EXPECT_FALSE(capability_filter_matches(all, tags_of(partial))) << "without " << full[drop];
  }
}

}  // namespace
}  // namespace qel::behavior
