// Event-log record decoders: every 20-byte "idx" record decodes and encodes back to its bytes, and
// every 16-byte prefix is either refused as a manifest or is exactly the manifest of the generation
// it names.

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/index_entry.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::redex;
  const std::span<const uint8_t> input(data, size);

  for (std::size_t at = 0; at + kIndexRecordLen <= size; at += kIndexRecordLen) {
    const IndexEntry e = decode_index_record(data + at);
    std::array<uint8_t, kIndexRecordLen> back{};
    encode_index_record(e, back.data());
    if (!std::equal(back.begin(), back.end(), data + at)) __builtin_trap();
    if (e.is_inline()) {
      const auto bytes = e.inline_payload();
      if (!std::equal(bytes.begin(), bytes.end(), data + at + kIdxOffsetAt)) __builtin_trap();
      (void)e.matches(bytes);
    }
  }

  if (const auto gen = decode_manifest(input)) {
    if (*gen == 0) __builtin_trap();
    const auto again = encode_manifest(*gen);
    if (!std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
