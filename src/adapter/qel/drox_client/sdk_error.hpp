#pragma once
// The client handle's failure: a machine code (snake_case: "loop_closed",
// "insufficient_signatures", or a signature check's code such as "not_authorized") and a message.
// Its text is "<<drox-sdk-kind:{code}>>{message}".

#include <fmt/format.h>

#include <string>

namespace qel::drox {

struct DroxSdkError {
  std::string code;
  std::string message;

  std::string text() const { return fmt::format("<<drox-sdk-kind:{}>>{}", code, message); }
  friend bool operator==(const DroxSdkError&, const DroxSdkError&) = default;
};

inline DroxSdkError loop_closed_error() { return DroxSdkError{"loop_closed", "Grivix loop has exited"}; }

}  // namespace qel::drox
