#pragma once
// The terminal's output: bytes gathered in memory and written to the descriptor in one go.
//
// `flush` writes everything gathered, retrying after interruptions and waiting while a
// non-blocking descriptor is full; on an error the unwritten rest is dropped (a terminal that
// refuses output gets no partial frame replayed later). Not thread-safe; one owner.

#include "drox/src/term/term_error.hpp"
#include "wire/src/result.hpp"

#include <string>
#include <string_view>

namespace qel::drox::term {

class OutputWriter {
 public:
  explicit OutputWriter(int fd) : fd_(fd) {}

  int fd() const { return fd_; }
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The bytes not yet written; callers may append to it directly.
  std::string& pending() { return pending_; }

  Status<TermError> flush();

 private:
  int fd_;
  std::string pending_;
};

// Writes all of `bytes` to `fd` (see `OutputWriter::flush`).
Status<TermError> write_all(int fd, std::string_view bytes);

}  // namespace qel::drox::term
