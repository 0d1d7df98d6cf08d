#pragma once
// The error that the transport and node construction report outward.
//
// Each value is one kind plus, for the kinds that carry one, a message. `Serialization` carries
// the JSON reader's or writer's own error text; build it from a JSON exception with
// `serialization_error` (src/adapter/adapter_error_json.hpp), which keeps the JSON library out of
// this header.

#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>

namespace qel::adapter {

struct AdapterError {
  // The order is fixed.
  enum class Kind : uint8_t {
    Transient,      // "transient error: {message}"
    Fatal,          // "fatal error: {message}"
    Backpressure,   // "backend backpressure"
    Connection,     // "connection error: {message}"
    Shutdown,       // "adapter is shut down"
    Serialization,  // "serialization error: {message}", the JSON error's own text
  };

  Kind kind = Kind::Fatal;
  std::string message;  // empty for Backpressure and Shutdown

  static AdapterError transient(std::string message) { return {Kind::Transient, std::move(message)}; }
  static AdapterError fatal(std::string message) { return {Kind::Fatal, std::move(message)}; }
  static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
  static AdapterError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  static AdapterError shutdown() { return {Kind::Shutdown, {}}; }
  static AdapterError serialization(std::string json_error_text) {
    return {Kind::Serialization, std::move(json_error_text)};
  }

  std::string text() const;
  friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

}  // namespace qel::adapter
