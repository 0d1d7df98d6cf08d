#pragma once
// Reading structured values out of a fuzz input, and writing inputs of the same shape (for the
// seed generator).
//
// `FuzzInput` never fails: a read past the end yields zeros (or a shorter span), so every input
// is a valid script. Integers are little-endian. A "piece" is a u16 length followed by that many
// bytes (fewer when the input ends first). `FuzzInputWriter` writes exactly what the reader reads.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qel::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data, size) {}
  explicit FuzzInput(std::span<const uint8_t> data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  // At most `n` bytes.
  std::span<const uint8_t> take(std::size_t n) {
    const std::size_t k = std::min(n, remaining());
    const auto out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }
  std::span<const uint8_t> rest() { return take(remaining()); }

  template <typename T>
  T le() {
    static_assert(std::is_unsigned_v<T>);
    T v = 0;
    const auto b = take(sizeof(T));
    for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
    return v;
  }
  uint8_t u8() { return le<uint8_t>(); }

  template <std::size_t N>
  std::array<uint8_t, N> bytes() {
    std::array<uint8_t, N> out{};
    const auto b = take(N);
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

  std::span<const uint8_t> piece() { return take(le<uint16_t>()); }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

class FuzzInputWriter {
 public:
  template <typename T>
  FuzzInputWriter& le(T v) {
    static_assert(std::is_unsigned_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  FuzzInputWriter& u8(uint8_t v) { return le(v); }
  FuzzInputWriter& raw(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  FuzzInputWriter& raw(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }
  // A piece longer than 65535 bytes is cut to that length.
  FuzzInputWriter& piece(std::span<const uint8_t> b) {
    const std::size_t n = std::min<std::size_t>(b.size(), 0xFFFF);
    le(static_cast<uint16_t>(n));
    return raw(b.first(n));
  }

  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace qel::fuzzing
