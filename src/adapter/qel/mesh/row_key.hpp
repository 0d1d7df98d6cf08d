#pragma once
// The 97-byte key of a record-index row: a kind byte, two 32-byte values and a 32-byte subject.
//
// Order: the kind byte; then, for kinds other than 0, bytes 1-64; then the subject (bytes 65-96),
// all bytewise unsigned. Kind 0 keys that differ only in bytes 1-64 compare equal. The kind 255
// marks an absent key (`RowKey::none()`), never a row. A plain value.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>

namespace qel::mesh {

using Key32 = std::array<uint8_t, 32>;

struct RowKey {
  static constexpr size_t kLen = 97;
  static constexpr uint8_t kNone = 255;

  std::array<uint8_t, kLen> bytes{};

  static RowKey make(uint8_t kind, const Key32& first, const Key32& second, const Key32& subject) {
    RowKey k;
    k.bytes[0] = kind;
    std::copy(first.begin(), first.end(), k.bytes.begin() + 1);
    std::copy(second.begin(), second.end(), k.bytes.begin() + 33);
    std::copy(subject.begin(), subject.end(), k.bytes.begin() + 65);
    return k;
  }
  static RowKey none() {
    RowKey k;
    k.bytes[0] = kNone;
    return k;
  }

  uint8_t kind() const { return bytes[0]; }
  bool is_none() const { return bytes[0] == kNone; }
  Key32 first() const { return slice(1); }
  Key32 second() const { return slice(33); }
  Key32 subject() const { return slice(65); }

  friend std::strong_ordering operator<=>(const RowKey& a, const RowKey& b) {
    if (a.bytes[0] != b.bytes[0]) return a.bytes[0] <=> b.bytes[0];
    if (a.bytes[0] != 0) {
      if (int c = std::memcmp(a.bytes.data() + 1, b.bytes.data() + 1, 64); c != 0) return c <=> 0;
    }
    return std::memcmp(a.bytes.data() + 65, b.bytes.data() + 65, 32) <=> 0;
  }
  friend bool operator==(const RowKey& a, const RowKey& b) { return (a <=> b) == 0; }

 private:
  Key32 slice(size_t at) const {
    Key32 out;
    std::copy(bytes.begin() + at, bytes.begin() + at + 32, out.begin());
    return out;
  }
};

}  // namespace qel::mesh
