/*
 * Checks that each AdapterError factory gives the expected kind, text and formatted output, that
 * equality weighs both kind and message, and that errors built from nlohmann JSON exceptions keep
 * the exception's own text behind a fixed prefix.
 */
#include "src/adapter/adapter_error.hpp"
#include "src/adapter/adapter_error_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qel::adapter {
inline namespace QEL_TEST_LOCAL {

using Kind = AdapterError::Kind;

TEST(AdapterError, TextsAndVariantOrder) {
  // The int column is the kind's enumerator value, so reordering the Kind enumerators breaks this
  // test; the text column is matched by both text() and what fmt prints.
  const std::vector<std::tuple<AdapterError, int, std::string>> table = {
      {AdapterError::transient("try later"), 0, "transient error: try later"},
      {AdapterError::fatal("bind failed"), 1, "fatal error: bind failed"},
      {AdapterError::backpressure(), 2, "backend backpressure"},
      {AdapterError::connection("refused"), 3, "connection error: refused"},
      {AdapterError::shutdown(), 4, "adapter is shut down"},
      {AdapterError::serialization("bad json"), 5, "serialization error: bad json"},
  };
  for (const auto& [error, index, text] : table) {
    EXPECT_EQ(static_cast<int>(error.kind), index) << text;
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(AdapterError, EqualityComparesKindAndMessage) {
  EXPECT_EQ(AdapterError::connection("a"), AdapterError::connection("a"));
  EXPECT_NE(AdapterError::connection("a"), AdapterError::connection("b"));
  // The same message with a different kind still compares unequal.
  EXPECT_NE(AdapterError::connection("a"), AdapterError::transient("a"));
}

TEST(AdapterError, SerializationCarriesTheJsonErrorsOwnText) {
  try {
    // Truncated input makes parse throw, so reaching FAIL means the parser accepted it.
    const auto parsed = nlohmann::json::parse("{\"a\": ");
    FAIL() << "the parse should have failed: " << parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    const AdapterError error = serialization_error(e);
    EXPECT_EQ(error.kind, Kind::Serialization);
    EXPECT_EQ(error.message, e.what());
    EXPECT_EQ(error.text(), std::string("serialization error: ") + e.what());
  }
  try {
    // A second kind of JSON exception: looking up a key in an array throws rather than failing to
    // parse.
    const auto value = nlohmann::json::parse("[1]").at("key");
    FAIL() << "the lookup should have failed: " << value.dump();
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(serialization_error(e).text(), std::string("serialization error: ") + e.what());
  }
}

}  // namespace
}  // namespace qel::adapter
