/*
 * Reads from a pseudo-terminal descriptor against one shared deadline, and compares two terminal
 * settings field by field.
 */
#include "tests/support/pty_helpers.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace qel::test {

std::string read_until(int fd, std::string_view want, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The search covers the whole buffer on each pass, so a match split across two reads is still
  // found.
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    // Poll gets only the time left, so the loop never outlasts the limit. A timeout or a poll
    // error ends it with what was read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the other side closed and negative means a read error. Either one ends the wait.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool same_terminal_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace qel::test
