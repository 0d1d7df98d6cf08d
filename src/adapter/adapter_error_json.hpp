#pragma once
// Builds the adapter's serialization error from a JSON library error. Kept apart from
// adapter_error.hpp so that only JSON-handling code pulls in the JSON library.

#include "src/adapter/adapter_error.hpp"

#include <nlohmann/json.hpp>

namespace qel::adapter {

// `Serialization` with the exception's own text.
AdapterError serialization_error(const nlohmann::json::exception& e);

}  // namespace qel::adapter
