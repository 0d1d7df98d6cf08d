#pragma once
// Stand-ins for the operating system's random source, installed through the crypto layer's seam.

#include "wire/src/crypto/random.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qel::testing {

// Installs `fn` as the random source for the scope, then puts the previous one back.
class ScopedGetrandom {
 public:
  explicit ScopedGetrandom(wire::GetrandomFn fn) : previous_(wire::set_getrandom_for_testing(fn)) {}
  ~ScopedGetrandom() { wire::set_getrandom_for_testing(previous_); }
  ScopedGetrandom(const ScopedGetrandom&) = delete;
  ScopedGetrandom& operator=(const ScopedGetrandom&) = delete;

 private:
  wire::GetrandomFn previous_;
};

// A random source that always fails with EIO.
inline long failing_getrandom(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

// A random source that yields First, First + 1, ... from the start of every draw.
template <uint8_t First>
long counting_getrandom(void* buffer, std::size_t length, unsigned) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(First + i);
  return static_cast<long>(length);
}

}  // namespace qel::testing
