#pragma once
// The 97-byte key of a record-index row: a kind byte, two 32-byte values and a 32-byte subject.
//
// Order: the kind byte; then, for kinds other than 0, bytes 1-64; then the subject (bytes 65-96),
// all bytewise unsigned. Kind 0 keys that differ only in bytes 1-64 compare equal. The kind 255
// marks an absent key (`RowKey::none()`), never a row. A plain value.

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>

namespace qel::mesh {

using Key32 = std::array<uint8_t, 32>;

struct RowKey {
  static constexpr wire::FixedInt<uint8_t> kKindField{0};
  static constexpr wire::FixedBytes<32> kFirstField{kKindField.end()};
  static constexpr wire::FixedBytes<32> kSecondField{kFirstField.end()};
  static constexpr wire::FixedBytes<32> kSubjectField{kSecondField.end()};
  static constexpr size_t kLen = kSubjectField.end();

  // Kinds: a subject's capability rows matching the two values; a grant (first value) bound to a
  // key (second value); `kNone` marks an absent key. Kind 0 is never evaluated; kinds above 2 rest
  // on a grant of the same batch.
  static constexpr uint8_t kUnevaluated = 0;
  static constexpr uint8_t kSubjectRows = 1;
  static constexpr uint8_t kGrant = 2;
  static constexpr uint8_t kNone = 255;

  std::array<uint8_t, kLen> bytes{};

  static RowKey make(uint8_t kind, const Key32& first, const Key32& second, const Key32& subject) {
    RowKey k;
    kKindField.store(k.bytes.data(), kind);
    kFirstField.store(k.bytes.data(), first);
    kSecondField.store(k.bytes.data(), second);
    kSubjectField.store(k.bytes.data(), subject);
    return k;
  }
  static RowKey none() {
    RowKey k;
    kKindField.store(k.bytes.data(), kNone);
    return k;
  }

  uint8_t kind() const { return kKindField.load(bytes.data()); }
  bool is_none() const { return kind() == kNone; }
  Key32 first() const { return kFirstField.load(bytes.data()); }
  Key32 second() const { return kSecondField.load(bytes.data()); }
  Key32 subject() const { return kSubjectField.load(bytes.data()); }

  friend std::strong_ordering operator<=>(const RowKey& a, const RowKey& b) {
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    if (a.kind() != kUnevaluated) {
      // The two values are adjacent: compare them as one run.
      constexpr size_t kValuesLen = kSecondField.end() - kFirstField.offset;
      const int c = std::memcmp(a.bytes.data() + kFirstField.offset, b.bytes.data() + kFirstField.offset, kValuesLen);
      if (c != 0) return c <=> 0;
    }
    return std::memcmp(a.bytes.data() + kSubjectField.offset, b.bytes.data() + kSubjectField.offset,
                       kSubjectField.size) <=> 0;
  }
  friend bool operator==(const RowKey& a, const RowKey& b) { return (a <=> b) == 0; }
};

}  // namespace qel::mesh
