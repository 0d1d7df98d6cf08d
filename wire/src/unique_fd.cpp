/*
 * Implements closing and move assignment for the descriptor owner.
 */
#include "wire/src/unique_fd.hpp"

#include <unistd.h>

namespace qel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Self-move would close the kept descriptor.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qel
