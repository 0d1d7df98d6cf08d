/*
 * Fills buffers from the kernel's getrandom call, or from /dev/urandom when that call is
 * unavailable, and reports failures as RandomError. The call can be swapped atomically for tests.
 * random_bytes loads it once per call and loops until every byte is filled, resuming after
 * interrupts. random_bytes_or_fatal turns any failure into a fatal line.
 */
#include "wire/src/crypto/random.hpp"

#include "wire/src/bug.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qel::wire {
namespace {

// Without a getrandom syscall number this reports ENOSYS, so random_bytes falls through to the
// device.
long system_getrandom(void* buffer, std::size_t length, unsigned int flags) {
#ifdef SYS_getrandom
  return syscall(SYS_getrandom, buffer, length, flags);
#else
  (void)buffer;
  (void)length;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// Null selects the real system call; atomic ordering publishes a replacement to every thread.
std::atomic<GetrandomFn> replacement{nullptr};

constexpr const char* kDevice = "/dev/urandom";

Status<RandomError> read_device(std::span<uint8_t> out) {
  int fd;
  do {
    fd = ::open(kDevice, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RandomError{RandomError::Kind::Device, errno};
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A read returning 0 bytes reports os_error 0, which text() renders as no bytes returned.
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      return RandomError{RandomError::Kind::Device, err};
    }
  }
  ::close(fd);
  return Unit{};
}

}  // namespace

std::string RandomError::text() const {
  const char* source = kind == Kind::SystemCall ? "getrandom" : kDevice;
  if (os_error == 0) return fmt::format("{}: returned no bytes", source);
  const char* description = strerrordesc_np(os_error);
  return fmt::format("{}: {} (os error {})", source, description ? description : "unknown error", os_error);
}

Status<RandomError> random_bytes(std::span<uint8_t> out) {
  GetrandomFn fn = replacement.load(std::memory_order_acquire);
  if (fn == nullptr) fn = system_getrandom;
  std::size_t done = 0;
  while (done < out.size()) {
    // Each call asks only for the missing bytes: after 10 of 32, the next request is for 22.
    const long n = fn(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A zero return becomes an error with os_error 0, ending the loop instead of retrying.
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    // Only the unfilled tail goes to the device; bytes getrandom already wrote are kept.
    if (err == ENOSYS) return read_device(out.subspan(done));
    return RandomError{RandomError::Kind::SystemCall, err};
  }
  return Unit{};
}

void random_bytes_or_fatal(std::span<uint8_t> out, fmt::format_string<std::string> fatal_line) {
  auto filled = random_bytes(out);
  if (!filled) fatal(fmt::format(fatal_line, filled.error().text()));
}

GetrandomFn set_getrandom_for_testing(GetrandomFn fn) { return replacement.exchange(fn, std::memory_order_acq_rel); }

}  // namespace qel::wire
