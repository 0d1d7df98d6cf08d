/*
 * Gives each AdapterError kind its fixed outward wording, adding the message only for kinds that
 * carry one, and builds a Serialization error from a JSON exception's own text.
 */
#include "src/adapter/adapter_error.hpp"

#include "src/adapter/adapter_error_json.hpp"

#include <fmt/format.h>

namespace qel::adapter {

std::string AdapterError::text() const {
  switch (kind) {
    case Kind::Transient: return fmt::format("transient error: {}", message);
    case Kind::Fatal: return fmt::format("fatal error: {}", message);
    case Kind::Backpressure: return "backend backpressure";
    case Kind::Connection: return fmt::format("connection error: {}", message);
    case Kind::Shutdown: return "adapter is shut down";
    case Kind::Serialization: return fmt::format("serialization error: {}", message);
  }
  // Reached only when `kind` holds a value outside the enumerators, such as one cast from a raw
  // byte, since every listed case returns.
  return "unknown adapter error";
}

AdapterError serialization_error(const nlohmann::json::exception& e) { return AdapterError::serialization(e.what()); }

}  // namespace qel::adapter
