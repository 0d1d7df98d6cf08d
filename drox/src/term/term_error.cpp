/*
 * Builds terminal errors from errno and renders them as one line of text; from_errno reads errno
 * when called, so it must run right after the failing call.
 */
#include "drox/src/term/term_error.hpp"

#include "wire/src/os_error.hpp"

#include <cerrno>

namespace qel::drox::term {

TermError TermError::from_errno(std::string step) { return os(std::move(step), errno); }

std::string TermError::text() const {
  switch (kind) {
    case Kind::Os: return step + ": " + wire::os_error_text(os_error);
    case Kind::InputClosed: return "terminal input closed";
  }
  return "unknown terminal error";
}

}  // namespace qel::drox::term
