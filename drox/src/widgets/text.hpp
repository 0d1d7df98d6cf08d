#pragma once
// Styled text: a span is a text in one style, a line is spans side by side.

#include "drox/src/widgets/style.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::drox::widgets {

enum class Alignment : uint8_t { Left, Center, Right };

struct Span {
  std::string text;
  Style style;

  uint32_t width() const;
};

struct Line {
  std::vector<Span> spans;
  Style style;                         // under every span's own style
  std::optional<Alignment> alignment;  // none: the paragraph's

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT(implicit)
  Line(std::string text, Style st = {}) { spans.push_back(Span{std::move(text), st}); }  // NOLINT(implicit)
  Line(const char* text, Style st = {}) : Line(std::string(text), st) {}  // NOLINT(implicit)

  Line& push(std::string text, Style st = {}) {
    spans.push_back(Span{std::move(text), st});
    return *this;
  }
  Line& aligned(Alignment a) {
    alignment = a;
    return *this;
  }
  uint32_t width() const;
};

}  // namespace qel::drox::widgets
