// Owner audience key file: only 97 bytes starting with version 2 parse, and they are carried whole.
#include "src/adapter/qel/identity/node_authority.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::identity;
  const auto parsed = AudienceKey::parse(std::span<const uint8_t>(data, size));
  const bool acceptable = size == kAudienceKeyFileLen && data[0] == kAudienceKeyVersion;
  if (parsed.ok() != acceptable) __builtin_trap();
  if (!parsed) return 0;
  if (std::memcmp(parsed->material.data(), data + 1, 64) != 0) __builtin_trap();
  if (std::memcmp(parsed->secret.data(), data + 65, 32) != 0) __builtin_trap();
  return 0;
}
