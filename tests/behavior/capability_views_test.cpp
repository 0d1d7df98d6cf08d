/*
 * Tests the views decoded from a CapabilitySet: hardware, model and tool descriptors read from
 * dotted tags and metadata; tools flattened back into tags renumbered from zero; and the
 * fingerprint and packed summary derived from a set, as kept by the status record. Every set is
 * built from literal tags through set_of, so each case states its input in one line. When one
 * field appears in several tags, the cases show that the tag sorting last decides the field. If
 * that tag does not parse, the field goes back to zero.
 */
#include "src/adapter/qel/behavior/capability_status.hpp"
#include "src/adapter/qel/behavior/capability_views.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <string>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

// Each literal must parse as a Tag, because value() is taken unchecked; the metadata list replaces
// the set's metadata wholesale.
CapabilitySet set_of(std::initializer_list<std::string_view> tags,
                     std::initializer_list<std::pair<const std::string, std::string>> metadata = {}) {
  CapabilitySet s;
  for (const auto t : tags) s.tags.insert(Tag::parse(t).value());
  s.metadata = metadata;
  return s;
}

// Builds a set from tags alone and returns only the decoded hardware view, so each table row can
// compare two fields.
HardwareView hardware_of(std::initializer_list<std::string_view> tags) {
  const CapabilitySet s = set_of(tags);
  return DecodedCapabilities(s).hardware();
}

TEST(HardwareView, LastSortedTagWinsAndNumbersFollowOneRule) {
  struct Case {
    std::initializer_list<std::string_view> tags;
    uint32_t memory_gb;
    uint16_t cpu_cores;
  };
  // Worked cases: "=8" sorts after "=32" because '8' > '3', so 8 wins. 4294967295 is the largest
  // uint32 and is kept, while 4294967296 overflows to 0. One leading '+' is accepted, but "++1"
  // and " 1" are not. ':' works as a separator. Only the exact lowercase "hardware." prefix
  // counts. For cpu_cores, 70000 exceeds the uint16 maximum of 65535 and gives 0.
  const Case cases[] = {
      {{"hardware.memory_gb=32", "hardware.memory_gb=8"}, 8, 0},
      {{"hardware.memory_gb=+16"}, 16, 0},
      {{"hardware.memory_gb:16"}, 16, 0},
      {{"hardware.memory_gb=4294967295"}, 4294967295u, 0},
      {{"hardware.memory_gb=4294967296"}, 0, 0},
      {{"hardware.memory_gb"}, 0, 0},
      {{"hardware.memory_gb="}, 0, 0},
      {{"hardware.memory_gb=+"}, 0, 0},
      {{"hardware.memory_gb=++1"}, 0, 0},
      {{"hardware.memory_gb= 1"}, 0, 0},
      {{"software.memory_gb=8", "HARDWARE.memory_gb=8"}, 0, 0},
      {{"hardware.cpu_cores=70000"}, 0, 0},
      {{"hardware.cpu_cores=-4"}, 0, 0},
      {{"hardware.cpu_cores=65535"}, 0, 65535},
      {{"hardware.cpu_cores=12", "hardware.cpu_cores=x"}, 0, 0},  // "x" sorts last and fails
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's first tag so a failing row can be found.
    SCOPED_TRACE(*c.tags.begin());
    const HardwareView hw = hardware_of(c.tags);
    EXPECT_EQ(hw.memory_gb, c.memory_gb);
    EXPECT_EQ(hw.cpu_cores, c.cpu_cores);
  }
  // The remaining fields are checked at their extremes; storage_gb takes the full uint64 range.
  const HardwareView all = hardware_of({"hardware.cpu_threads=64", "hardware.storage_gb=18446744073709551615",
                                        "hardware.network_gbps=100"});
  EXPECT_EQ(all.cpu_threads, 64);
  EXPECT_EQ(all.storage_gb, 18446744073709551615ull);
  EXPECT_EQ(all.network_gbps, 100u);
  // Without any hardware.gpu tag no GPU is recorded, so gpu_count() is 0.
  EXPECT_FALSE(all.gpu.has_value());
  EXPECT_EQ(all.gpu_count(), 0u);
}

TEST(HardwareView, AnyGpuTagRecordsAGpu) {
  // A tag under hardware.gpu creates a default GpuInfo even when its key is unknown, it has no
  // value, or its value is "none".
  EXPECT_EQ(hardware_of({"hardware.gpu.vendor=NVIDIA"}).gpu, GpuInfo{});
  EXPECT_EQ(hardware_of({"hardware.gpu.foo=1"}).gpu, GpuInfo{});
  EXPECT_EQ(hardware_of({"hardware.gpu"}).gpu, GpuInfo{});
  EXPECT_EQ(hardware_of({"hardware.gpu=none"}).gpu, GpuInfo{});
  // Vendor text "nvidia" in lowercase still maps to GpuVendor::Nvidia; the bare "hardware.gpu" tag
  // adds nothing beyond presence.
  const HardwareView hw =
      hardware_of({"hardware.gpu", "hardware.gpu.model=H100 SXM", "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=80",
                   "hardware.gpu.tensor_cores=528", "hardware.gpu.compute_units=132",
                   "hardware.gpu.fp16_tflops_x10=9890", "hardware.gpu.vram_gb=x1"});
  ASSERT_TRUE(hw.gpu.has_value());
  EXPECT_EQ(*hw.gpu, (GpuInfo{"H100 SXM", GpuVendor::Nvidia, 0, 528, 132, 9890}));  // "x1" sorts after "80"
  EXPECT_EQ(hw.gpu_count(), 1u);
  // With one GPU of 24 GB the total equals that GPU's vram.
  EXPECT_EQ(hardware_of({"hardware.gpu.vram_gb=24"}).total_gpu_memory_gb(), 24u);
  // Every vendor value from 0 through 5 survives a round trip through its name and back.
  for (std::size_t v = 0; v <= 5; ++v) {
    EXPECT_EQ(gpu_vendor_from_text(gpu_vendor_name(static_cast<GpuVendor>(v))), static_cast<GpuVendor>(v));
  }
  EXPECT_EQ(gpu_vendor_from_text("unknown"), GpuVendor::Unknown);
}

TEST(ModelView, IndexesFieldsAndModalities) {
  // Index rules shown here: "x", an empty index, a tag with no field, and 4294967296 (past uint32)
  // are skipped, while "+1" reads as 1. The list runs to the highest index, so index 3, which has
  // only an unknown field, yields a default descriptor. An empty or unrecognized modality entry,
  // such as " video" with its space, becomes Text.
  const CapabilitySet s = set_of({
      "software.model.0.id=a", "software.model.2.family=b", "software.model.x.id=skipped",
      "software.model..id=skipped", "software.model.7=skipped", "software.model.4294967296.id=skipped",
      "software.model.+1.id=c", "software.model.0.modalities=text,image, video", "software.model.1.modalities=",
      "software.model.2.modalities=code,tool_use,embedding,audio,video,image,Text",
      "software.model.0.context_length=4096", "software.model.0.context_length=abc",
      "software.model.0.parameters_b_x10=70", "software.model.0.tokens_per_sec=+35", "software.model.0.loaded=true",
      "software.model.1.loaded=True", "software.model.0.quantization=q4", "software.model.3.unknown=1",
      "software.model.1.id",
  });
  DecodedCapabilities d(s);
  const auto& models = d.models();
  ASSERT_EQ(models.size(), 4u);  // 0, 1, 2, 3
  EXPECT_EQ(models[0].id, "a");
  EXPECT_EQ(models[0].modalities, (std::vector<Modality>{Modality::Text, Modality::Image, Modality::Text}));
  EXPECT_EQ(models[0].context_length, 0u);  // "abc" sorts after "4096"
  EXPECT_EQ(models[0].parameters_b_x10, 70u);
  // The leading '+' in "+35" is accepted, as for hardware numbers.
  EXPECT_EQ(models[0].tokens_per_sec, 35u);
  EXPECT_TRUE(models[0].loaded);
  EXPECT_EQ(models[0].quantization, "q4");
  // "software.model.1.id" without a value sorts before "...1.id=c": the value wins.
  EXPECT_EQ(models[1].id, "c");
  EXPECT_EQ(models[1].modalities, std::vector<Modality>{Modality::Text});
  // "True" is not "true", so the match for loaded is case-sensitive.
  EXPECT_FALSE(models[1].loaded);
  EXPECT_EQ(models[2].family, "b");
  EXPECT_EQ(models[2].modalities,
            (std::vector<Modality>{Modality::Code, Modality::ToolUse, Modality::Embedding, Modality::Audio,
                                   Modality::Video, Modality::Image, Modality::Text}));
  EXPECT_EQ(models[3], ModelDescriptor{});
  EXPECT_EQ(&d.models(), &models);  // decoded once
}

TEST(ToolView, DefaultsSchemasAndRequirements) {
  // "requires=" sorts before "requires=net,,gpu", so the latter wins and its empty middle entry is
  // kept. Schemas come from metadata keyed "tool::<tool_id>::"; tool 9 has an empty tool_id and so
  // picks up "tool::::input_schema". Unlike models, tools are packed in index order, giving two
  // entries and not ten.
  const CapabilitySet s = set_of(
      {"software.tool.3.tool_id=search", "software.tool.3.requires=net,,gpu", "software.tool.3.requires=",
       "software.tool.3.estimated_time_ms=250", "software.tool.3.stateless=false", "software.tool.3.version=2.1",
       "software.tool.9.name=bare"},
      {{"tool::search::input_schema", "{in}"}, {"tool::search::output_schema", "{out}"}, {"tool::::input_schema", "e"}});
  DecodedCapabilities d(s);
  const auto& tools = d.tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (ToolDescriptor{"search", "", "2.1", {"net", "", "gpu"}, "{in}", "{out}", 250, false}));
  // Missing fields default to version "1.0.0", a stateless value of true and an estimated time of
  // 0.
  EXPECT_EQ(tools[1], (ToolDescriptor{"", "bare", "1.0.0", {}, "e", std::nullopt, 0, true}));
}

TEST(FlattenTools, RenumbersFromZeroAndWritesDefaults) {
  // Flattening removes every software.tool tag and every metadata key starting with "tool::",
  // including "tool::gone" and the bare "tool::". It keeps other tags and keys such as "region".
  // It then writes the given tools from index 0, including the default version and an explicit
  // stateless.
  CapabilitySet s = set_of({"software.tool.7.tool_id=t", "software.tool.7.name=Tee", "software.os=linux",
                            "software.tool.7.stateless=maybe", "software.tool.8.tool_id=gone"},
                           {{"tool::t::input_schema", "in"}, {"tool::gone::input_schema", "x"}, {"tool::gone", "y"},
                            {"tool::", "z"}, {"region", "eu"}});
  std::vector<ToolDescriptor> tools = DecodedCapabilities(s).tools();
  tools.pop_back();  // drop "gone"
  tools[0].stateless = true;
  tools[0].requirements = {"a", "b"};
  tools[0].estimated_time_ms = 5;
  tools[0].output_schema = "out";
  flatten_tool_metadata(s, std::move(tools));
  EXPECT_EQ(s, set_of({"software.os=linux", "software.tool.0.tool_id=t", "software.tool.0.name=Tee",
                       "software.tool.0.version=1.0.0", "software.tool.0.requires=a,b",
                       "software.tool.0.estimated_time_ms=5", "software.tool.0.stateless=true"},
                      {{"tool::t::input_schema", "in"}, {"tool::t::output_schema", "out"}, {"region", "eu"}}));

  // An empty tool list only clears; "tools" survives because it lacks the "tool::" prefix.
  CapabilitySet none = set_of({"software.tool.0.tool_id=t"}, {{"tool::t::input_schema", "in"}, {"tools", "kept"}});
  flatten_tool_metadata(none, {});
  EXPECT_EQ(none, set_of({}, {{"tools", "kept"}}));
}

// Tools decoded from the set come first at index 0, then the extras follow; a repeated tool_id is
// kept, not merged.
TEST(FlattenTools, AnnounceAppendsExtraToolsAndKeepsRepeatedIds) {
  ToolDescriptor extra;
  extra.tool_id = "t";
  extra.version = "";
  const CapabilitySet s =
      tool_descriptors_for_announce(set_of({"software.tool.4.tool_id=t"}), std::vector<ToolDescriptor>{extra});
  EXPECT_EQ(s, set_of({"software.tool.0.tool_id=t", "software.tool.0.version=1.0.0", "software.tool.0.stateless=true",
                       "software.tool.1.tool_id=t", "software.tool.1.stateless=true"}));
  const auto tools = DecodedCapabilities(s).tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].version, "1.0.0");  // written without a version, read back with the default
}

TEST(CapabilityFingerprint, FoldsSixWords) {
  // Exact constants pin the folding; even the empty set has a fixed nonzero fingerprint.
  EXPECT_EQ(capability_fingerprint({}), 0xd7e4fcfa299d713dull);
  EXPECT_EQ(capability_fingerprint(set_of({"hardware.memory_gb=16", "hardware.gpu"})), 0x949c5afe8b6a6704ull);
  // Texts that leave the counts alone leave the fingerprint alone.
  EXPECT_EQ(capability_fingerprint(set_of({"hardware.memory_gb=16", "nat:open"})),
            capability_fingerprint(set_of({"hardware.memory_gb=16", "heat:x"})));
  // Models and tools count; so does every tag.
  EXPECT_NE(capability_fingerprint(set_of({"software.model.0.id=a"})),
            capability_fingerprint(set_of({"software.tool.0.tool_id=a"})));
}

TEST(CapabilitySummary, MemoryBucketsAndPackedBytes) {
  // Buckets: 0 and 1 give 0, then each bucket ends at the next power of two (2–4 give 1, 5–8 give
  // 2, and so on), and everything above 128 gives 7.
  const std::pair<uint32_t, uint8_t> buckets[] = {{0, 0},  {1, 0},  {2, 1},  {4, 1},   {5, 2},   {8, 2},
                                                  {9, 3},  {16, 3}, {17, 4}, {32, 4},  {33, 5},  {64, 5},
                                                  {65, 6}, {128, 6}, {129, 7}, {4294967295u, 7}};
  for (const auto& [gb, bucket] : buckets) EXPECT_EQ(memory_bucket(gb), bucket) << gb;

  EXPECT_EQ(packed_capability_summary({}), 0u);
  const CapabilitySet s = set_of({"hardware.memory_gb=24", "hardware.gpu.vendor=amd", "software.model.0.id=a",
                                  "software.model.1.id=b", "software.model.5.id=c", "software.tool.0.tool_id=t"});
  // 24 GB falls in bucket 4 and the three model ids give 3.
  EXPECT_EQ(packed_capability_summary(s), 0x0100040300000000ull);
  EXPECT_EQ(capability_summary_bytes(packed_capability_summary(s)),
            (std::array<uint8_t, 8>{0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));

  CapabilitySet many;
  for (int i = 0; i < 257; ++i) many.tags.insert(Tag::parse(fmt::format("software.model.{}.id=m", i)).value());
  many.tags.insert(Tag::parse("hardware.memory_gb=512").value());
  // 257 models come out as 0x01, so that count keeps only its low byte, and 512 GB lands in bucket
  // 7.
  EXPECT_EQ(capability_summary_bytes(packed_capability_summary(many)),
            (std::array<uint8_t, 8>{0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Every bit lands where the record puts it.
  EXPECT_EQ(capability_summary_bytes(0x8877665544332211ull),
            (std::array<uint8_t, 8>{0x88, 0x55, 0x66, 0x77, 0x11, 0x22, 0x33, 0x44}));
}

TEST(CapabilityStatus, EachStoreRaisesTheCounterAndReplacesTheSnapshot) {
  CapabilityStatus status;
  // A fresh status has no summary at all, not a zero one.
  EXPECT_EQ(status.read().packed_summary, std::nullopt);
  EXPECT_EQ(status.update_counter(), 0u);

  const CapabilitySet first = set_of({"hardware.memory_gb=16", "hardware.gpu"});
  store_capability_fingerprint(status, first);
  auto fields = status.read();
  EXPECT_EQ(fields.update_counter, 1u);
  EXPECT_EQ(fields.fingerprint, 0x949c5afe8b6a6704ull);
  EXPECT_EQ(fields.packed_summary, packed_capability_summary(first));
  EXPECT_EQ(status.snapshot(), first);

  // Storing the empty set still counts as an update; its summary is 0 rather than absent, and its
  // fingerprint is the empty-set constant.
  store_capability_fingerprint(status, {});
  fields = status.read();
  EXPECT_EQ(fields.update_counter, 2u);
  EXPECT_EQ(fields.fingerprint, 0xd7e4fcfa299d713dull);
  EXPECT_EQ(fields.packed_summary, 0u);
  EXPECT_EQ(status.fingerprint(), fields.fingerprint);
}

}  // namespace
}  // namespace qel::behavior
