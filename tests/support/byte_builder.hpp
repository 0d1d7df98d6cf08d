#pragma once
// Writing a binary message front to back in a test, field by field, little-endian:
//
//   const auto m = ByteBuilder{}.u8(7).u64(origin).u32(count).fill(44).bytes();

#include "wire/src/codec/fixed.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::testing {

class ByteBuilder {
 public:
  ByteBuilder& u8(uint8_t v) { return append<uint8_t>(v); }
  ByteBuilder& u16(uint16_t v) { return append<uint16_t>(v); }
  ByteBuilder& u32(uint32_t v) { return append<uint32_t>(v); }
  ByteBuilder& u64(uint64_t v) { return append<uint64_t>(v); }
  ByteBuilder& raw(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteBuilder& text(std::string_view t) {
    out_.insert(out_.end(), t.begin(), t.end());
    return *this;
  }
  // `n` copies of `v`.
  ByteBuilder& fill(std::size_t n, uint8_t v = 0) {
    out_.insert(out_.end(), n, v);
    return *this;
  }

  const std::vector<uint8_t>& bytes() const& { return out_; }
  std::vector<uint8_t> bytes() && { return std::move(out_); }

 private:
  template <typename T>
  ByteBuilder& append(T v) {
    wire::append_le<T>(out_, v);
    return *this;
  }

  std::vector<uint8_t> out_;
};

}  // namespace qel::testing
