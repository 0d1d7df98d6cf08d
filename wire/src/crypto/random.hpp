#pragma once
// Random bytes from the operating system.
//
// `random_bytes` calls the getrandom system call with no flags (so it waits until the kernel's
// pool is initialised), repeats it until the buffer is full, retries when a signal interrupts it,
// and reads /dev/urandom instead when the kernel has no such call (ENOSYS). There is no weaker
// fallback: any other failure is returned with the operating system's error text.
//
// `random_bytes_or_fatal` is the form for secrets: on failure it writes the caller's "FATAL: ..."
// line, with the error text in its one placeholder, straight to standard error and aborts.
//
// Thread-safe. Tests replace the system call through `set_getrandom_for_testing`.

#include "wire/src/result.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::wire {

struct RandomError {
  enum class Kind {
    SystemCall,  // the getrandom call failed
    Device,      // /dev/urandom could not be opened or read
  };

  Kind kind;
  int os_error;  // errno; 0 when the source returned no bytes without an error

  // "getrandom: Resource temporarily unavailable (os error 11)", "/dev/urandom: ...".
  std::string text() const;
  friend bool operator==(const RandomError&, const RandomError&) = default;
};

Status<RandomError> random_bytes(std::span<uint8_t> out);

// Fills `out` or ends the process: `fatal_line` is formatted with the error text, then written
// with a newline to standard error, without the panic hook, and the process aborts.
void random_bytes_or_fatal(std::span<uint8_t> out, fmt::format_string<std::string> fatal_line);

// The shape of the getrandom system call: bytes written, or -1 with errno set.
using GetrandomFn = long (*)(void* buffer, std::size_t length, unsigned int flags);

// Replaces the system call for every later `random_bytes` (nullptr restores the real one) and
// returns the previous replacement. Test seam: not for production code.
GetrandomFn set_getrandom_for_testing(GetrandomFn fn);

}  // namespace qel::wire
