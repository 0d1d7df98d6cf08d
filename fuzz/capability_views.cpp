// The typed views of a capability set over peer-supplied tag text (hardware, models, tools with
// their schemas), the summary and fingerprint a node publishes, and the tool list written back:
// any set is read without a fault, the same way twice, and the published numbers agree with the
// views they summarise.
//
// Input: up to 64 pieces; a piece whose first byte is 0 is a metadata entry (key and value split
// at the first NUL after it, the value empty without one), any other piece is a tag's text (tags
// that do not parse are left out, as a decoder leaves them). Tag and key texts aimed at the views
// ("hardware.", "software.model.", "software.tool.", "tool::") come from the dictionary and the
// seeds.
#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/behavior/capability_views.hpp"
#include "src/adapter/qel/behavior/tag.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::behavior;
  qel::fuzzing::FuzzInput in(data, size);
  CapabilitySet set;
  for (int i = 0; i < 64 && !in.empty(); ++i) {
    const auto piece = in.piece();
    const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (!text.empty() && text.front() == '\0') {
      const std::string_view entry = text.substr(1);
      const auto nul = entry.find('\0');
      set.metadata[std::string(entry.substr(0, nul))] = nul == std::string_view::npos ? "" : std::string(entry.substr(nul + 1));
    } else if (auto tag = Tag::parse(text)) {
      set.tags.insert(std::move(*tag));
    }
  }

  DecodedCapabilities decoded(set);
  const HardwareView& hardware = decoded.hardware();
  const std::vector<ModelDescriptor>& models = decoded.models();
  const std::vector<ToolDescriptor>& tools = decoded.tools();
  if (DecodedCapabilities(set).hardware() != hardware) __builtin_trap();
  if (DecodedCapabilities(set).models() != models) __builtin_trap();
  if (DecodedCapabilities(set).tools() != tools) __builtin_trap();

  const uint64_t summary = packed_capability_summary(set);
  if (((summary >> 32) & 0xFF) != models.size() % 256) __builtin_trap();
  if (((summary >> 40) & 0xFF) != memory_bucket(hardware.memory_gb)) __builtin_trap();
  if ((summary >> 56) != (hardware.gpu ? 1u : 0u)) __builtin_trap();
  if ((summary & 0x00FF'0000'FFFF'FFFFull) != 0) __builtin_trap();
  const auto bytes = capability_summary_bytes(summary);
  if (bytes[0] != summary >> 56 || bytes[1] != ((summary >> 32) & 0xFF) || bytes[2] != ((summary >> 40) & 0xFF)) {
    __builtin_trap();
  }
  (void)capability_fingerprint(set);

  // The tools written back: no software.tool tag of the old numbering is left beside them, and
  // the set reads as many tools as were written.
  CapabilitySet rewritten = tool_descriptors_for_announce(set, {});
  const auto again = DecodedCapabilities(rewritten).tools();
  if (again.size() != tools.size()) __builtin_trap();
  return 0;
}
