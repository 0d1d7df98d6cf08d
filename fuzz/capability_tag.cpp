// Capability tags: any non-empty text parses, writes back to itself, and parses again to the same
// tag; the user parser refuses exactly the reserved prefixes.
#include "src/adapter/qel/behavior/tag.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::behavior;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tag = Tag::parse(text);
  if (tag.ok() != !text.empty()) __builtin_trap();
  const auto user = Tag::parse_user(text);
  if (!tag) return 0;
  if (tag->text() != text) __builtin_trap();
  const auto again = Tag::parse(tag->text());
  if (!again || !(*again == *tag) || (*again <=> *tag) != 0) __builtin_trap();
  if (user.ok() != !reserved_prefix_of(text).has_value()) __builtin_trap();
  if (user && !(*user == *tag)) __builtin_trap();
  return 0;
}
