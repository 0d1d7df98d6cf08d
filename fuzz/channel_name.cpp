// Channel-name validator: any input is accepted or refused without a fault, an accepted name
// keeps every rule of the format, and a refusal has a text.
#include "wire/src/channel/name.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

inline namespace QEL_TEST_LOCAL {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/';
}

bool well_formed(std::string_view n) {
  if (n.empty() || n.size() > 255 || n.front() == '/' || n.back() == '/') return false;
  if (n.find("//") != std::string_view::npos) return false;
  for (char c : n) {
    if (!allowed(c)) return false;
  }
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string_view::npos) end = n.size();
    const auto seg = n.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto result = qel::wire::validate_channel_name(input);
  if (result.ok() != well_formed(input)) __builtin_trap();
  if (result.ok()) {
    if (result->view() != input) __builtin_trap();
  } else if (result.error().text().empty()) {
    __builtin_trap();
  }
  return 0;
}
