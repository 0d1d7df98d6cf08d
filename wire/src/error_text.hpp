#pragma once
// Every error type of the project shows itself through a `text()` member (its human-readable
// Display form). This makes any such type printable with {fmt}: fmt::format("{}", err).

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>

namespace qel {

template <typename T>
concept HasText = requires(const T& t) {
  { t.text() } -> std::convertible_to<std::string>;
};

}  // namespace qel

template <qel::HasText T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    const std::string s = value.text();
    return fmt::formatter<std::string_view, char>::format(s, ctx);
  }
};
