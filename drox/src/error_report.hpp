#pragma once
// The error the console's start-up and UI loop end with: one message, which the process entry
// prints after "Error: " on standard error before exiting with status 1.

#include <string>

namespace qel::drox {

struct ErrorReport {
  std::string message;

  // "Error: {message}" and a line feed.
  std::string text() const { return "Error: " + message + "\n"; }
  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

}  // namespace qel::drox
