/*
 * Formats an error number as its system description and the number, with "Unknown error" when none
 * exists.
 */
#include "wire/src/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qel::wire {

std::string os_error_text(int err) {
  const char* description = ::strerrordesc_np(err);
  return fmt::format("{} (os error {})", description ? description : "Unknown error", err);
}

}  // namespace qel::wire
