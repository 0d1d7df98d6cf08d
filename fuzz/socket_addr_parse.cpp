// Socket address text from configuration and peers: anything parses or is refused without a fault;
// what parses prints to a text that parses to the same address, and converts to the kernel's
// structure and back unchanged.
#include "wire/src/socket_addr.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using qel::wire::SocketAddr;
  const auto parsed = SocketAddr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (parsed->flowinfo() != 0) __builtin_trap();
  const std::string text = parsed->text();
  const auto again = SocketAddr::parse(text);
  if (!again || !(*again == *parsed) || again->text() != text) __builtin_trap();
  sockaddr_storage storage{};
  const socklen_t len = parsed->to_sockaddr(storage);
  const auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  if (!back || !(*back == *parsed)) __builtin_trap();
  return 0;
}
