/*
 * Writes the gathered output. `write_all` loops until every byte is written, retrying on EINTR and
 * waiting with poll while a non-blocking descriptor is full. `flush` passes it the buffer and
 * clears the buffer whatever the result.
 */
#include "drox/src/term/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qel::drox::term {

Status<TermError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Any poll failure other than an interruption ends the write with an error.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return TermError::from_errno("poll terminal output");
      continue;
    }
    // A write of zero bytes for non-empty data counts as an I/O error, so the loop cannot spin.
    if (n == 0) return TermError::os("write terminal", EIO);
    return TermError::from_errno("write terminal");
  }
  return Unit{};
}

Status<TermError> OutputWriter::flush() {
  auto status = write_all(fd_, pending_);
  pending_.clear();
  return status;
}

}  // namespace qel::drox::term
